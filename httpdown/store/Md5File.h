#pragma once
#include <windows.h>
#include <stdint.h>

#include <vector>

#include "httpdown/store/IFileOps.h"
#include "httpdown/store/WinFileOps.h"

// The ".md5" digest file: u64 size, u32 block size in KiB (512), one MD5 per 512 KiB block,
// then the MD5 of everything before it. Reading it opens, maps and closes the file within the
// call; any thread, no shared state.
struct Md5Digest {
  uint8_t bytes[16];
};

// 0 with the size and the block digests; 4 when the file does not open; 5 when it is
// unreadable, of another block size or length, or damaged.
int LoadMd5File(IFileOps& ops, const wchar_t* path, uint64_t* fileSize,
                std::vector<Md5Digest>* digests);

// TRUE when the file at path is a valid digest file.
BOOL CheckMd5File(const wchar_t* path, IFileOps& ops = DefaultFileOps());
