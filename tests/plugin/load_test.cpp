// SPDX-License-Identifier: MIT
// The built plug-in, loaded with dlopen and driven through get_providers
// exactly as a host does.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/api/provider.h"
#include "support/frames.h"
#include "support/recording_services.h"

namespace {

using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();

class LoadedPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        handle = dlopen(VELDRANO_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        get_providers = reinterpret_cast<GetProviders>(dlsym(handle, "get_providers"));
        ASSERT_NE(get_providers, nullptr) << dlerror();
    }
    void TearDown() override
    {
        if (handle != nullptr) dlclose(handle);
    }

    void* handle = nullptr;
    GetProviders get_providers = nullptr;
};

/** A destroyed device's sink counts the destruction through the host. */
std::unique_ptr<SMDSPDevice> make_device(const SMDSPDeviceProvider& p)
{
    return std::unique_ptr<SMDSPDevice>(p.create());
}

TEST_F(LoadedPlugin, providerCreatesDistinctListeners)
{
    {
        auto first = get_providers();
        auto second = get_providers();
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(second.size(), 1u);
        ASSERT_NE(first[0], nullptr);
        EXPECT_NE(first[0].get(), second[0].get());
        const auto* provider = dynamic_cast<const SMDSPDeviceProvider*>(first[0].get());
        ASSERT_NE(provider, nullptr);
        auto a = make_device(*provider);
        auto b = make_device(*provider);
        EXPECT_NE(a.get(), b.get());
        EXPECT_EQ(a->DeviceType(), "orvane_kel_veldrano");
        EXPECT_EQ(b->DeviceType(), "orvane_kel_veldrano");
    }  // every device and provider goes before dlclose
}

TEST_F(LoadedPlugin, listenerHandsTheHostOneRecordPerOverheardRound)
{
    RecordingServices host;
    const ttime before = get_ttime(boost::posix_time::second_clock::local_time());
    {
        auto providers = get_providers();
        const auto& provider = dynamic_cast<const SMDSPDeviceProvider&>(*providers[0]);
        auto dev = make_device(provider);
        auto idle = make_device(provider);
        auto& line = dynamic_cast<PMBusProtocol&>(*dev);
        attach(*dev, host);
        dev->data_id = 5;
        Json::Value settings;
        settings["appSetting"]["b_mode"] = 2;
        EXPECT_EQ(dev->InitSetting(settings), 1);

        std::vector<unsigned char> analog;
        for (int k = 0; k < 18; ++k) {
            analog.push_back(k == 0 ? 0xFF : 0x00);
            analog.push_back(static_cast<unsigned char>(k == 0 ? 0xFE : k));
        }
        const std::vector<std::vector<unsigned char>> conversation = {
            command(0x42), answer(analog),  // before any round: ignored
            command(0x43), answer(counting(10, 0x80)),
            command(0x44), answer(counting(36, 0x30)),
            command(0x47), answer(counting(33, 0xC0)),
            command(0x42), answer(analog),
        };
        int completed = 0;
        for (const auto& frame : conversation)
            if (deliver(line, frame) == 0) ++completed;
        EXPECT_EQ(completed, 1);
    }
    ASSERT_EQ(host.sent.size(), 1u);
    ASSERT_EQ(host.history.size(), 1u);
    const auto& r = host.sent[0].bytes;
    EXPECT_EQ(host.sent[0].data_type, 5145);
    ASSERT_EQ(r.size(), 130u);
    EXPECT_EQ(host.history[0], r);
    EXPECT_EQ(std::vector<unsigned char>(r.begin(), r.begin() + 4),
              (std::vector<unsigned char>{5, 0, 0, 0}));
    EXPECT_EQ(r[4], 0xFE);  // -2, little-endian
    EXPECT_EQ(r[5], 0xFF);
    EXPECT_EQ(r[6], 1);
    EXPECT_EQ(r[38], 17);
    EXPECT_EQ(r[40], 0x81);  // status from the second INFO byte
    EXPECT_EQ(r[49], 0x31);  // alarms from the second INFO byte
    EXPECT_EQ(r[84], 0xC0);  // params from the first
    EXPECT_EQ(r[116], 0xC0 + 32);
    EXPECT_EQ(std::vector<unsigned char>(r.begin() + 117, r.begin() + 123),
              std::vector<unsigned char>(6, 0));
    // The shipped plug-in reads the system's local time itself.
    const ttime after = get_ttime(boost::posix_time::second_clock::local_time());
    const std::vector<unsigned char> stamp(r.begin() + 123, r.end());
    EXPECT_GE(stamp, std::vector<unsigned char>(before.begin(), before.end()));
    EXPECT_LE(stamp, std::vector<unsigned char>(after.begin(), after.end()));
    EXPECT_EQ(host.calls.front(), "SendSP");
}

// The built file's dynamic section and symbols, read with the target's own
// ELF types. Fields are copied out of the file's bytes: a byte pointer cast
// to a wider type may be misaligned, which faults on ARM.
struct ElfFile {
    explicit ElfFile(const char* path)
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    template <class T>
    T at(std::size_t off) const
    {
        T v{};
        if (off <= bytes.size() && sizeof v <= bytes.size() - off)
            std::memcpy(&v, bytes.data() + off, sizeof v);
        return v;
    }
    std::string text(std::size_t off) const
    {
        if (off >= bytes.size()) return {};
        const char* s = bytes.data() + off;
        return std::string(s, strnlen(s, bytes.size() - off));
    }
    ElfW(Shdr) section_at(std::size_t index) const
    {
        const auto eh = at<ElfW(Ehdr)>(0);
        return at<ElfW(Shdr)>(eh.e_shoff + index * eh.e_shentsize);
    }
    std::optional<ElfW(Shdr)> section(ElfW(Word) type) const
    {
        const auto eh = at<ElfW(Ehdr)>(0);
        for (std::size_t i = 0; i < eh.e_shnum; ++i) {
            const auto sh = section_at(i);
            if (sh.sh_type == type) return sh;
        }
        return std::nullopt;
    }
    std::vector<char> bytes;
};

TEST(PluginFile, exportsGetProvidersUnmangledAndNeedsOnlyTheSystemRuntime)
{
    ElfFile elf(VELDRANO_PLUGIN);
    ASSERT_GT(elf.bytes.size(), sizeof(ElfW(Ehdr)));
    ASSERT_EQ(std::memcmp(elf.bytes.data(), ELFMAG, SELFMAG), 0);

    const auto dynsym = elf.section(SHT_DYNSYM);
    ASSERT_TRUE(dynsym);
    const auto dynstr = elf.section_at(dynsym->sh_link);
    std::set<std::string> exported;
    for (std::size_t off = 0; off < dynsym->sh_size; off += sizeof(ElfW(Sym))) {
        const auto sym = elf.at<ElfW(Sym)>(dynsym->sh_offset + off);
        if (sym.st_shndx == SHN_UNDEF) continue;
        const int bind = ELF32_ST_BIND(sym.st_info);  // same macro for both classes
        if (bind == STB_LOCAL) continue;
        exported.insert(elf.text(dynstr.sh_offset + sym.st_name));
    }
    EXPECT_EQ(exported, std::set<std::string>{"get_providers"});

    const auto dynamic = elf.section(SHT_DYNAMIC);
    ASSERT_TRUE(dynamic);
    const auto strtab = elf.section_at(dynamic->sh_link);
    // The C and C++ run-time and the target's dynamic loader, which every
    // process has mapped (thread-local storage would need it).
    const std::set<std::string> runtime = {
        "libstdc++.so.6",
        "libm.so.6",
        "libgcc_s.so.1",
        "libc.so.6",
#if defined(__arm__)
        "ld-linux-armhf.so.3",
#elif defined(__x86_64__)
        "ld-linux-x86-64.so.2",
#endif
    };
    bool textrel = false;
    for (std::size_t off = 0; off < dynamic->sh_size; off += sizeof(ElfW(Dyn))) {
        const auto d = elf.at<ElfW(Dyn)>(dynamic->sh_offset + off);
        if (d.d_tag == DT_NEEDED) {
            const std::string lib = elf.text(strtab.sh_offset + d.d_un.d_val);
#ifdef VELDRANO_SANITIZED
            // A sanitizer build links every target to the sanitizers' run-time.
            if (lib.rfind("libasan.so", 0) == 0 || lib.rfind("libubsan.so", 0) == 0 ||
                lib.rfind("libtsan.so", 0) == 0)
                continue;
#endif
            EXPECT_EQ(runtime.count(lib), 1u) << "NEEDED " << lib;
        }
        if (d.d_tag == DT_TEXTREL || (d.d_tag == DT_FLAGS && (d.d_un.d_val & DF_TEXTREL)))
            textrel = true;
    }
    EXPECT_FALSE(textrel);
}

// The symbols the plug-in takes from the loading process, demangled, with
// the string type written short.
std::string readable(const std::string& name)
{
    int status = 0;
    char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && d != nullptr ? d : name;
    std::free(d);
    static const std::string string_type =
        "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
    for (std::size_t at; (at = out.find(string_type)) != std::string::npos;)
        out.replace(at, string_type.size(), "std::string");
    return out;
}

// What the C and C++ run-time, jsoncpp and Boost provide is not the host's.
// The run-time versions every symbol it exports; jsoncpp and Boost show in
// their namespaces.
bool from_runtime_or_libraries(const std::string& name, bool versioned)
{
    if (versioned) return true;
    static const std::set<std::string> runtime_hooks = {
        "_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable", "__gmon_start__"};
    if (runtime_hooks.count(name) != 0) return true;
#ifdef VELDRANO_SANITIZED
    // The sanitizers' run-time stands in, unversioned, for the C and C++
    // run-time functions it intercepts: there only what names a host class
    // or function is the host's.
    const std::string d = readable(name);
    bool names_host = false;
    for (const char* host : {"VDeviceInterface", "SMDVDevice", "SMDSPDevice", "PMBusProtocol",
                             "SMDController", "Provider", "get_ttime", "rule_value", "EnumParity"})
        names_host = names_host || d.find(host) != std::string::npos;
    if (!names_host) return true;
#endif
    const std::string r = readable(name);
    for (const char* lib : {"Json::", "boost::"}) {
        for (const char* kind : {"", "typeinfo for ", "vtable for ", "typeinfo name for "})
            if (r.rfind(std::string(kind) + lib, 0) == 0) return true;
    }
    return false;
}

TEST(PluginFile, importsFromTheHostExactlyTheCommittedInterface)
{
    ElfFile elf(VELDRANO_PLUGIN);
    const auto dynsym = elf.section(SHT_DYNSYM);
    ASSERT_TRUE(dynsym);
    const auto dynstr = elf.section_at(dynsym->sh_link);
    const auto versym = elf.section(SHT_GNU_versym);
    std::set<std::string> imported;
    for (std::size_t i = 0; i * sizeof(ElfW(Sym)) < dynsym->sh_size; ++i) {
        const auto sym = elf.at<ElfW(Sym)>(dynsym->sh_offset + i * sizeof(ElfW(Sym)));
        if (sym.st_shndx != SHN_UNDEF || sym.st_name == 0) continue;
        const std::string name = elf.text(dynstr.sh_offset + sym.st_name);
        const auto version =
            versym ? elf.at<ElfW(Half)>(versym->sh_offset + i * sizeof(ElfW(Half))) : 0;
        if (!from_runtime_or_libraries(name, (version & 0x7FFF) > VER_NDX_GLOBAL))
            imported.insert(readable(name));
    }

    std::set<std::string> committed;
    std::ifstream list(VELDRANO_HOST_IMPORTS);
    ASSERT_TRUE(list) << VELDRANO_HOST_IMPORTS;
    for (std::string line; std::getline(list, line);)
        if (!line.empty() && line[0] != '#') committed.insert(line);

    for (const auto& s : imported) {
#ifdef VELDRANO_SANITIZED
        // UndefinedBehaviorSanitizer checks dynamic types against the type
        // information of every base class.
        if (s.rfind("typeinfo for ", 0) == 0) continue;
#endif
        EXPECT_EQ(committed.count(s), 1u) << "imported from the host, not in the list: " << s;
    }
    for (const auto& s : committed)
        EXPECT_EQ(imported.count(s), 1u) << "in the list, no longer imported: " << s;
}

}  // namespace
