/*
 * Looks up built-in English texts by a linear search through a constant table, so lookups allocate
 * nothing and need no setup call first.
 */
#include "updater/ui_texts.h"

namespace {

struct BuiltIn {
    std::wstring_view key;
    std::wstring_view text;
};

// Placeholders such as {rate} are returned unfilled. The trailing space in tray_tip_progress
// matters because the percentage is appended directly: 40 gives "Downloaded: 40%".
constexpr BuiltIn kTexts[] = {
    {L"luautoupdate_Progress", L"Updating"},
    {L"luautoupdate_transfer_amount", L"{received} of {total}"},
    {L"luautoupdate_transfer_rate", L"{rate}/s"},
    {L"luautoupdate_transfer_left_seconds", L"about {n} s left"},
    {L"luautoupdate_transfer_left_minutes", L"about {n} min left"},
    {L"luautoupdate_transfer_left_hours", L"about {h} h {m} min left"},
    {L"luautoupdate_transfer_separator", L" \u00b7 "},
    {L"tray_title", L"Velquist-Dureza Updater"},
    {L"tray_tip_title", L"Downloading the update"},
    {L"tray_tip_progress", L"Downloaded: "},
    {L"msgtip_tip_title", L"Velquist-Dureza Update"},
    {L"msgtip_tip_updatefail",
     L"The update could not be completed. Velquist-Dureza will start with the version you "
     L"have; please try again later."},
    {L"msgtip_tip_newversion", L"You already have the latest version of Velquist-Dureza."},
    {L"msgtip_tip_restart", L"The update has been installed. Restart Velquist-Dureza now?"},
    {L"msgtip_tip_haverunprogram",
     L"Velquist-Dureza is still running. Please close it, then click Retry to go on with the "
     L"update."},
};

}  // namespace

std::wstring_view BuiltInText(std::wstring_view key) {
    for (const BuiltIn& entry : kTexts) {
        // The match is exact and case-sensitive, and the first entry wins. The returned view
        // points at a string literal, so it stays valid until the program ends.
        if (entry.key == key) return entry.text;
    }
    // This view's data() is null, unlike that of a found text.
    return {};
}
