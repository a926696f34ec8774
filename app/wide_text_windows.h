#pragma once

#include <windows.h>

#include <string>
#include <string_view>

// Shared by the Windows units of app/.
namespace marvolix {

// A UTF-8 name as UTF-16, which the wide functions take exactly.
inline std::wstring wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
  return out;
}

}  // namespace marvolix
