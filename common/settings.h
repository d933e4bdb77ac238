#pragma once
// UpdateSettings: the section [LUUPDATE] of Upgrade.ini in the work directory, where the updater
// records from one run to the next which package lies complete there. The file lies in the
// user's temporary folder, which every program of the user can change, while the updater runs
// elevated: it is read and written only through a handle opened in the held work directory
// (common/work_dir.h) without following a link, never by the profile functions, which would
// write as administrator into whatever a link there points to. The text is read and written as
// the profile functions do (common/profile_text.h), in the encoding the file has: UTF-16 when it
// starts with that byte order mark (or UTF-8 with its own), else the ANSI code page, in which a
// new file is written.
//
// Called on the updater's worker thread only.

#include <cstdint>
#include <string>
#include <string_view>

// The work directory + "Upgrade.ini"; empty when the work directory cannot be known.
std::wstring GetSettingsPath();

// True and the value when the key holds a whole decimal number other than -1; false, value
// untouched, when it is missing, empty, -1 or anything else.
bool ReadSettingInt(std::wstring_view key, std::int32_t& value);

// True and the text when VERSION is present and not empty; a longer value comes cut to its
// first 259 characters.
bool ReadSettingVersion(std::wstring& text);

// Write the key into the file, making the work directory and the file when they are missing.
// The new file is written whole under another name in the held work directory and then renamed
// over the old one through its handle, once a reader that has the old one open has closed it
// (waiting up to a second), so a write that cannot be made or fails half-way (no rights, a full
// disk, the file held open for longer, a link in the way, a value with a line break) leaves the
// file as it was; callers do not look at the outcome.
void WriteSettingInt(std::wstring_view key, std::int32_t value);
void WriteSettingString(std::wstring_view key, std::wstring_view value);
