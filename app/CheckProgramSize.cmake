# Fails the build when the program's file does not end before the stamped block's offset.
# cmake -DFILE=OrvoSetup.exe -DLIMIT=bytes -P CheckProgramSize.cmake
file(SIZE "${FILE}" size)
if(size GREATER_EQUAL LIMIT)
  # An oversized program must not be left for the stamping step to find.
  file(REMOVE "${FILE}")
  message(FATAL_ERROR "${FILE} is ${size} bytes; it must end before the stamped block at "
                      "offset ${LIMIT}. Shrink the program; the offset stays.")
endif()
message(STATUS "${FILE}: ${size} bytes, ${LIMIT} allowed")
