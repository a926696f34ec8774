#include "app/output/new_file_windows.h"

#include <fcntl.h>
#include <io.h>

#include <cstdint>

#include "app/output/temp_name.h"

namespace marvolix {
namespace {

std::wstring tempNameFor(const std::wstring& name) {
  const std::size_t cut = name.find_last_of(L"\\/:");
  const std::size_t start = cut == std::wstring::npos ? 0 : cut + 1;
  const std::uint64_t seed = temporarySeed(GetTickCount64(), GetCurrentProcessId());
  return name.substr(0, start) + temporaryName<wchar_t>(std::wstring_view(name).substr(start), seed);
}

}  // namespace

HANDLE createTemp(const std::wstring& finalName) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring tempName = tempNameFor(finalName);
    const HANDLE handle = CreateFileW(tempName.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      if (markForDeletion(handle)) return handle;
      CloseHandle(handle);
      DeleteFileW(tempName.c_str());
      return INVALID_HANDLE_VALUE;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

bool markForDeletion(HANDLE handle, bool deleted) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = deleted ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info) != 0;
}

// The volume's longest name: a name longer than that could be made only as
// the hidden file's shorter one, and the final rename would then fail.
bool nameFitsVolume(HANDLE onVolume, const std::wstring& name) {
  const std::size_t cut = name.find_last_of(L"\\/:");
  const std::size_t length = name.size() - (cut == std::wstring::npos ? 0 : cut + 1);
  DWORD longest = 255;
  DWORD serial = 0;
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(onVolume, nullptr, 0, &serial, &longest, &flags, nullptr, 0)) longest = 255;
  return length <= longest;
}

// The second handle goes to the stream, which owns it from then on; a
// failure closes whichever of the two holds it.
std::FILE* streamFor(HANDLE handle) {
  HANDLE second = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &second, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(second), _O_BINARY);
  std::FILE* stream = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
  if (stream != nullptr) {
    std::setvbuf(stream, nullptr, _IONBF, 0);
  } else if (fd >= 0) {
    _close(fd);
  } else {
    CloseHandle(second);
  }
  return stream;
}

}  // namespace marvolix
