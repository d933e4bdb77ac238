#pragma once
// The loaded UI package, one per process: start-up sets it once LoadUI has answered (it may be
// null); the windows and the worker read it for skins, texts and message boxes.

class IUIRoot;

IUIRoot* GetUiRoot();
void SetUiRoot(IUIRoot* root);
