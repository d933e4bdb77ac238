#pragma once
// The assistant: finishes a move that the updater could not complete.

#include <string>
#include <string_view>

// Module directory + the updater's file name.
std::wstring GetUpdaterPath();

// The whole run for a command line; 0 in every case. Stops the updater and the client found
// running from this folder, holds the updater's single-instance semaphore while it moves the
// package folder of VERSION over the installation, clears the client's cache, starts the client.
// The package folder is held from the start: through the handle the updater passes as
// PACKAGE_HANDLE (inherited, its value in decimal) when that names this folder, else opened.
int RunAssistant(std::wstring_view commandLine);
