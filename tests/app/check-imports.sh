#!/usr/bin/env bash
# check-imports.sh OBJDUMP PROGRAM
# The program runs from a downloads folder: a statically imported DLL that is not one of the
# system's known DLLs would be taken from beside it. WinHTTP, WinTrust and GDI+ are loaded at
# run time from the system folder instead.
set -euo pipefail
objdump=$1 program=$2
allowed="advapi32.dll comdlg32.dll gdi32.dll imagehlp.dll imm32.dll kernel32.dll msvcrt.dll
  ole32.dll oleaut32.dll psapi.dll rpcrt4.dll setupapi.dll shell32.dll shlwapi.dll user32.dll
  ws2_32.dll"
allowed=" $(echo $allowed) "
dlls=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr 'A-Z' 'a-z' | tr -d '\r')
[ -n "$dlls" ] || { echo "no import table found in $program"; exit 1; }
bad=0
for dll in $dlls; do
  case "$allowed" in
    *" $dll "*) echo "ok       $dll" ;;
    *) echo "REFUSED  $dll (not a known system DLL: load it with LoadSystemDll)"; bad=1 ;;
  esac
done
for must_not in winhttp.dll wintrust.dll gdiplus.dll; do
  if grep -qx "$must_not" <<<"$dlls"; then echo "REFUSED  $must_not is imported statically"; bad=1; fi
done
exit $bad
