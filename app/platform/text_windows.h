#pragma once

#include <windows.h>

#include <string>
#include <string_view>

// Text between UTF-8, which the tool works in, and UTF-16, which Windows
// takes and gives: for names and for the console.
namespace marvolix {

// A UTF-16 text (a name, an argument) as UTF-8. A lone surrogate, which is no
// character, becomes U+FFFD.
inline std::string utf8(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return std::string();
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(length - 1));
  return out;
}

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
