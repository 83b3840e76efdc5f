#pragma once

// What the window makes of the download callback's values. Stateless; any thread.

// The user text for a TaskErrorCode, or NULL when the window shows nothing for it.
const wchar_t* UserTextForError(int code);

// The progress bar's position (0..100) for a progress value in ten-thousandths, taken as an
// unsigned number; -1 when the value is to be ignored (above 10099, -1 among them).
int ProgressBarPosition(int value);
