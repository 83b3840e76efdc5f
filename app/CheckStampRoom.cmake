# cmake -DPROGRAM=<file> -DOFFSET=<bytes> -P CheckStampRoom.cmake
# Fails when the linked program does not end before the offset of its stamped block.
file(SIZE "${PROGRAM}" size)
if(size GREATER_EQUAL OFFSET)
  message(FATAL_ERROR "${PROGRAM} is ${size} bytes: it must end before the stamped block at "
                      "${OFFSET} bytes (0xF8000). Strip it and keep iostreams out.")
endif()
