// The programs users start carry the application manifest: wine does not enforce the path
// limit or the code page, so the resource itself is checked.

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <regex>
#include <string>

#include "support/text.h"
#include "test_support/built_program.h"

namespace {

struct FreeModule {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};

// The RT_MANIFEST resource 1 of a program, read without running it; empty when it has none.
std::string manifest_of(const std::filesystem::path& program) {
  const std::unique_ptr<std::remove_pointer_t<HMODULE>, FreeModule> module(LoadLibraryExW(
      program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  if (!module) {
    ADD_FAILURE() << "cannot load " << support::path_to_text(program) << ": error "
                  << GetLastError();
    return {};
  }
  const HRSRC resource = FindResourceW(module.get(), MAKEINTRESOURCEW(1), RT_MANIFEST);
  if (resource == nullptr)
    return {};
  const HGLOBAL loaded = LoadResource(module.get(), resource);
  const void* data = loaded == nullptr ? nullptr : LockResource(loaded);
  if (data == nullptr)
    return {};
  return std::string(static_cast<const char*>(data), SizeofResource(module.get(), resource));
}

TEST(Manifest, SuiteAndKivoAreLongPathAwareUtf8AndForWindows10And11) {
  const std::regex settings[] = {
      std::regex(R"(<longPathAware[^>]*>\s*true\s*</longPathAware>)"),
      std::regex(R"(<activeCodePage[^>]*>\s*UTF-8\s*</activeCodePage>)"),
      // Windows 10 and 11 share this identifier.
      std::regex(R"(<supportedOS\s+Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"\s*/>)"),
  };
  for (const char* name : {"new_alarm_intake", "kivo"}) {
    const std::string manifest = manifest_of(test_support::built_program(name));
    ASSERT_FALSE(manifest.empty()) << name << " has no application manifest";
    for (const std::regex& setting : settings)
      EXPECT_TRUE(std::regex_search(manifest, setting)) << name << ":\n" << manifest;
  }
}

}  // namespace
