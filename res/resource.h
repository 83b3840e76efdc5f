#pragma once
// Resource numbers of the program, shared by OrvoSetup.rc and the code.
#define IDD_KESTRIN_DIALOG 102
#define IDR_MAINFRAME 128
#define IDB_PNG_BG 130
#define IDB_PNG_LOGO 131
#define IDB_PNG_GLOW 132
#define IDB_PNG_BUTTON 133
#define IDB_PNG_PROGRESS_FRAME 134
#define IDB_PNG_PROGRESS_FILL 135
