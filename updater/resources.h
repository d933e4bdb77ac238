#pragma once
// Resource ids of LuAutoUpdate.exe, for its resource scripts and its code.

// The window title ("LuAutoUpdate") and the window class ("LUAUTOUPDATE").
#define IDS_LUAUTOUPDATE_TITLE 103
#define IDS_LUAUTOUPDATE_CLASS 109
// The program icon, also the notification-area icon (16, 32 and 48 px images).
#define IDI_LUAUTOUPDATE 107
