#include "app/output/carry_over_windows.h"

#include <aclapi.h>

namespace marvolix {

bool copyAccessList(const std::wstring& from, HANDLE to) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(from.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  const SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                      : UNPROTECTED_DACL_SECURITY_INFORMATION);
  const bool copied = SetSecurityInfo(to, SE_FILE_OBJECT, which, nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
  LocalFree(descriptor);
  return copied;
}

bool carryLook(HANDLE to, bool earlier, DWORD attributes, LARGE_INTEGER created) {
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = earlier ? attributes : FILE_ATTRIBUTE_NORMAL;
  if (earlier) basic.CreationTime = created;
  return SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic) != 0;
}

}  // namespace marvolix
