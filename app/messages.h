#pragma once

// Every text the tool prints besides the banner and the progress line; "%s"
// stands for a file name.
namespace marvolix::messages {

// "binalyfile" and "Illigal" are misspelt on purpose: scripts match them.
inline constexpr const char* kUsage = " usage:    marvolix <s28file> <binalyfile>\n";
inline constexpr const char* kOpenError = "Open Error at %s\n";
inline constexpr const char* kWriteFileOpenError = "Write File Open Error at %s\n";
inline constexpr const char* kIllegalFileName = "Illigal File Name !!\n";
inline constexpr const char* kSameFileError = "Same File Error at %s\n";
inline constexpr const char* kReadError = "Read Error at %s\n";
inline constexpr const char* kWriteError = "Write Error at %s\n";
inline constexpr const char* kMemoryError = "Memory Error\n";
// Shown on a terminal only, when another run has held the file for a second.
inline constexpr const char* kWaitingForFile = "Waiting for another run writing %s\n";

}  // namespace marvolix::messages
