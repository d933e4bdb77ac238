#pragma once
// Names shared by the updater, the assistant and the client they update.

// Held by the updater for its whole run and by the assistant while it moves files; also the
// window property by which a second updater finds the first one's window.
inline constexpr wchar_t kUpdaterInstanceName[] = L"{5F6CC1D6-C6C2-45e7-B760-647EFFA4785C}";

// Held by the client while it runs, and the property on its top-level windows.
inline constexpr wchar_t kClientRunningName[] = L"{CE73F34B-B1C4-47e2-93B6-E88CDED07EFB}";

// Created by the updater once the client is stopped, held until the updater ends.
inline constexpr wchar_t kUpdateInProgressName[] = L"{C352680B-BDB5-49a3-AFCD-B35C81ADB7E3}";

// Posted (wParam 0, lParam 0) to the client's marked windows to ask it to restart.
inline constexpr unsigned kClientRestartMessage = 0x0E00;

// The product a package must be signed for (the publisher tool's --product).
inline constexpr wchar_t kClientProductName[] = L"Velquist-Dureza";

inline constexpr wchar_t kClientExeName[] = L"Velquist-Dureza.exe";
inline constexpr wchar_t kUpdaterExeName[] = L"LuAutoUpdate.exe";
inline constexpr wchar_t kAssistantExeName[] = L"LuAutoUpdateAssist.exe";

inline constexpr wchar_t kClientUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velquist-Dureza";
inline constexpr wchar_t kInstallLanguageValue[] = L"Install Language";

// Below the user's roaming application data.
inline constexpr wchar_t kClientCacheSubfolder[] = L"\\lumo\\cache\\";
