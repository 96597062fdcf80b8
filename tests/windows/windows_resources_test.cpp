// The resources of the shipped programs as Windows reads them: the icon group that Explorer
// and shortcuts pick a size from, the version block of the Details tab, and the manifest.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// One program under test. The path is read as UTF-8, file_name is what OriginalFilename must hold,
// and window decides whether the DPI settings must be present or absent.
struct Program {
    const char* path;
    const wchar_t* file_name;
    bool window;
};

const Program kPrograms[] = {
    {KESTOVAR_WINDOW_EXE, L"kestovar.exe", true},
    {KESTOVAR_SCAN_EXE, L"kestovar-scan.exe", false},
};

// Starts with one wchar_t per UTF-8 byte, which is always enough, then shrinks to the count the
// conversion returns: a two-byte é reserves 2 and keeps 1. Empty input gives an empty string.
std::wstring wide(const std::string& s) {
    std::wstring out(s.size(), L'\0');
    out.resize(MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(),
                                   static_cast<int>(out.size())));
    return out;
}

// Owns the module handle and frees it once; copying is deleted because a second owner would free
// it again.
class Module {
  public:
    // Maps the file as data, so none of its code runs. A failed load leaves a null handle, so test
    // get() before calling resource(): FindResourceW takes a null module to mean the running test
    // program itself.
    explicit Module(const std::wstring& path)
        : h_(LoadLibraryExW(path.c_str(), nullptr,
                            LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ~Module() {
        if (h_)
            FreeLibrary(h_);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    HMODULE get() const { return h_; }

    // Copies the bytes out, so the result outlives the module. A resource that is not found gives
    // an empty string. FindResourceW takes the name before the type, the reverse of this method.
    std::string resource(LPCWSTR type, LPCWSTR name) const {
        HRSRC found = FindResourceW(h_, name, type);
        if (!found)
            return {};
        const char* data = static_cast<const char*>(LockResource(LoadResource(h_, found)));
        return data ? std::string(data, SizeofResource(h_, found)) : std::string();
    }

  private:
    HMODULE h_;
};

// RT_GROUP_ICON (14) entries; each names an RT_ICON (3) image by id.
#pragma pack(push, 2)
struct GroupIconEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    // The packing keeps an entry at 14 bytes. Default alignment would pad it to 16, and every
    // entry after the first would be read from the wrong offset.
    WORD id;
};
#pragma pack(pop)

// Looks in the string table for US English (0409) in Unicode (04B0). A failed lookup gives a
// marker text that shows up in the failed comparison.
std::wstring version_string(const std::string& block, const wchar_t* key) {
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
    wchar_t* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) ||
        !value)
        return L"<missing>";
    // The length counts characters and can include the terminator: "Kestovar" stored with its null
    // has length 9 and is cut to 8.
    return std::wstring(value, length > 0 && value[length - 1] == L'\0' ? length - 1 : length);
}

class ProgramResources : public ::testing::TestWithParam<Program> {};

TEST_P(ProgramResources, IconGroupHoldsEverySizeTheShellAsksFor) {
    const std::wstring path = wide(GetParam().path);
    // Index -1 with no output arrays asks only for the number of icons.
    EXPECT_GE(ExtractIconExW(path.c_str(), -1, nullptr, nullptr, 0), 1u);
    Module module(path);
    ASSERT_NE(module.get(), nullptr) << "cannot open " << GetParam().path;
    const std::string group = module.resource(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1));
    ASSERT_GE(group.size(), 6u) << "no icon group 1";
    // The group starts with three WORDs, the last being the entry count. Eight entries make 6 + 8
    // * 14 = 118 bytes.
    const WORD count = *reinterpret_cast<const WORD*>(group.data() + 4);
    ASSERT_EQ(group.size(), 6u + count * sizeof(GroupIconEntry));
    std::set<int> sizes;
    for (WORD i = 0; i < count; ++i) {
        const auto* entry =
            reinterpret_cast<const GroupIconEntry*>(group.data() + 6 + i * sizeof(GroupIconEntry));
        EXPECT_EQ(entry->bit_count, 32);
        // A byte cannot hold 256, so the format stores that width as 0.
        sizes.insert(entry->width == 0 ? 256 : entry->width);
        // Each image of the group is there, as large as the group says.
        EXPECT_EQ(module.resource(MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(entry->id)).size(),
                  entry->bytes);
    }
    EXPECT_EQ(sizes, (std::set<int>{16, 20, 24, 32, 40, 48, 64, 256}));
    // Windows makes a usable icon of the small and the large images.
    HICON small = nullptr, large = nullptr;
    ASSERT_EQ(ExtractIconExW(path.c_str(), 0, &large, &small, 1), 2u);
    EXPECT_NE(small, nullptr);
    EXPECT_NE(large, nullptr);
    DestroyIcon(small);
    DestroyIcon(large);
}

TEST_P(ProgramResources, VersionBlockNamesTheProductItsVersionAndCopyright) {
    const std::wstring path = wide(GetParam().path);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_NE(size, 0u) << "no version resource, error " << GetLastError();
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root query returns a pointer into block, so block must outlive fixed.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Major sits in the high word and minor in the low one: 1.2 gives 0x00010002.
    EXPECT_EQ(fixed->dwFileVersionMS,
              static_cast<DWORD>(KESTOVAR_VERSION_MAJOR << 16 | KESTOVAR_VERSION_MINOR));
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(KESTOVAR_VERSION_PATCH << 16));
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    EXPECT_EQ(version_string(block, L"ProductName"), L"Kestovar");
    EXPECT_EQ(version_string(block, L"ProductVersion"), wide(KESTOVAR_VERSION));
    EXPECT_EQ(version_string(block, L"FileVersion"), wide(KESTOVAR_VERSION));
    EXPECT_EQ(version_string(block, L"CompanyName"), L"The Kestovar developers");
    EXPECT_EQ(version_string(block, L"LegalCopyright"), wide(KESTOVAR_COPYRIGHT));
    EXPECT_EQ(version_string(block, L"OriginalFilename"), GetParam().file_name);
    EXPECT_NE(version_string(block, L"FileDescription").find(L"paths that are too long"),
              std::wstring::npos);
}

TEST_P(ProgramResources, ManifestAsksForLongPathsTheOsItKnowsAndTheWindowsDpiMode) {
    Module module(wide(GetParam().path));
    ASSERT_NE(module.get(), nullptr);
    const std::string manifest = module.resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
    ASSERT_FALSE(manifest.empty()) << "no application manifest";
    const auto has = [&](const std::string& s) { return manifest.find(s) != std::string::npos; };
    EXPECT_TRUE(has(">true</longPathAware>"));
    EXPECT_TRUE(has("version=\"" KESTOVAR_VERSION ".0\""));
    EXPECT_TRUE(has("level=\"asInvoker\""));
    EXPECT_TRUE(has("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}")) << "Windows 10 and 11";
    EXPECT_FALSE(has("activeCodePage"));
    // The window is sharp at every scale; the console program draws nothing.
    EXPECT_EQ(has(">PerMonitorV2, PerMonitor</dpiAwareness>"), GetParam().window);
    EXPECT_EQ(has(">true/pm</dpiAware>"), GetParam().window);
}

// Test names must be unique within the suite, so a third program needs a name beyond these two.
INSTANTIATE_TEST_SUITE_P(Programs, ProgramResources, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return info.param.window ? "Window" : "Scan"; });

} // namespace
