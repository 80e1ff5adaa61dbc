// registry_sandbox.cpp - the test registry on Windows: both predefined roots are mapped onto
// fresh keys of the test's own for the life of the sandbox, and the keys are deleted afterwards.
#include "support/registry_sandbox.h"

#include <windows.h>

#include <string>

namespace test_support {

const std::size_t kStoredTerminatorUnits = 1;

namespace {

std::wstring wide(const text::Text& value) { return std::wstring(value.begin(), value.end()); }

}  // namespace

struct RegistrySandbox::State {
  std::wstring base;
  HKEY currentUser = nullptr;
  HKEY localMachine = nullptr;
};

RegistrySandbox::RegistrySandbox(const std::filesystem::path&) : state_(std::make_unique<State>()) {
  state_->base = L"Software\\apply-update-tests\\" + std::to_wstring(::GetCurrentProcessId()) +
                 L"-" + std::to_wstring(::GetTickCount64());
  // Both roots live under the current user's key, so the tests need no administrator rights.
  ::RegCreateKeyExW(HKEY_CURRENT_USER, (state_->base + L"\\HKCU").c_str(), 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &state_->currentUser, nullptr);
  ::RegCreateKeyExW(HKEY_CURRENT_USER, (state_->base + L"\\HKLM").c_str(), 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &state_->localMachine, nullptr);
  ::RegOverridePredefKey(HKEY_CURRENT_USER, state_->currentUser);
  ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, state_->localMachine);
}

RegistrySandbox::~RegistrySandbox() {
  ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  if (state_->currentUser) ::RegCloseKey(state_->currentUser);
  if (state_->localMachine) ::RegCloseKey(state_->localMachine);
  ::RegDeleteTreeW(HKEY_CURRENT_USER, state_->base.c_str());
}

void RegistrySandbox::setValue(platform::RegistryRoot root, const text::Text& keyPath,
                               const text::Text& valueName, const text::Text& data) {
  text::Text path = keyPath;
  while (!path.empty() && path.back() == u'\\') path.pop_back();
  HKEY key = nullptr;
  const HKEY parent =
      root == platform::RegistryRoot::CurrentUser ? state_->currentUser : state_->localMachine;
  if (::RegCreateKeyExW(parent, wide(path).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
    return;
  }
  // The data is stored with its terminating NUL, as string values are.
  const std::wstring stored = wide(data);
  ::RegSetValueExW(key, wide(valueName).c_str(), 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(stored.c_str()),
                   static_cast<DWORD>((stored.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
}

}  // namespace test_support
