// The module's entry: its symbol table, the command table, the about text,
// global setup under each host condition, the description file beside the
// module, and exceptions turned into host error codes.
#include <elf.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>

#include "PluginFixture.h"

namespace hzplug {
namespace {

using hzhost::Call;

// Defined symbols of the module's dynamic symbol table.
std::set<std::string> exportedSymbols(const std::string& path) {
  // The file is read whole and its section headers are walked by hand. A file that cannot be
  // opened leaves no bytes, so the result is the empty set, which fails the caller's comparison
  // instead of passing it.
  std::ifstream f(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(f), {}};
  std::set<std::string> names;
  if (bytes.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr eh;
  std::memcpy(&eh, bytes.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return names;
  // Section headers lie e_shentsize bytes apart, starting at e_shoff. Each one is copied out
  // rather than cast in place, because an offset into a byte buffer need not suit the struct's
  // alignment.
  const auto section = [&](size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, bytes.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
    return sh;
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sym = section(i);
    if (sym.sh_type != SHT_DYNSYM) continue;
    // For a dynamic symbol section, sh_link is the index of the string table that holds its names.
    const Elf64_Shdr str = section(sym.sh_link);
    // Entry 0 of an ELF symbol table is a reserved null symbol, so counting starts at 1.
    for (size_t k = 1; k < sym.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym s;
      std::memcpy(&s, bytes.data() + sym.sh_offset + k * sizeof s, sizeof s);
      // An undefined symbol is one the module imports. Keeping these would fill the set with
      // library functions.
      if (s.st_shndx == SHN_UNDEF) continue;
      // st_name is an offset into the string table, and the name runs from there to its
      // terminating null.
      names.insert(bytes.data() + str.sh_offset + s.st_name);
    }
  }
  return names;
}

TEST(ModuleTest, ExportsOnlyTheEntry) {
  // Comparing whole sets catches an extra export as well as a missing entry.
  EXPECT_EQ(exportedSymbols(HZ_PLUGIN_MODULE), std::set<std::string>{"EffectMain"});
}

using EntryTest = PluginTest;

TEST_F(EntryTest, UnhandledCommandsTouchNothing) {
  for (int32_t cmd : {2, 3, int32_t{PF_Cmd_RENDER}, 12, 15, 30, 32, 33, 1000, -1}) {
    const auto r = host.command(cmd);
    EXPECT_EQ(r.err, PF_Err_NONE) << cmd;
    EXPECT_TRUE(r.hostError.empty()) << cmd << ": " << r.hostError;
    EXPECT_TRUE(r.calls.empty()) << cmd;
    // Global setup writes a nonzero version and flags, so zeros here show that none of that work
    // ran for the command.
    EXPECT_EQ(r.out.myVersion, 0u) << cmd;
    EXPECT_EQ(r.out.outFlags, 0) << cmd;
    EXPECT_EQ(r.out.numParams, 0) << cmd;
    EXPECT_TRUE(r.out.returnMsg.empty()) << cmd;
  }
}

// Anonymous memory the process holds, in bytes (0 where it cannot be read).
int64_t anonymousBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  int64_t kib = 0;
  // The file is read token by token until the key turns up, and the number after it is in kB:
  // "RssAnon: 2048 kB" gives 2097152 bytes.
  while (status >> key) {
    if (key == "RssAnon:" && status >> kib) return kib * 1024;
  }
  return 0;
}

TEST_F(EntryTest, GlobalSetdownGivesPooledBuffersBackAndLaterRendersMatch) {
  // Frame-sized engine buffers are pooled between renders and given back at
  // setdown; a host may still render afterwards (setting up again first).
  gaussian(6, true, 1024, 512, 32);
  hzhost::RenderOptions opt;
  opt.depth = 32;
  const auto before = host.render(opt);
  ASSERT_TRUE(before.ok()) << before.err;
  // Taken after the render, while the pool still holds its buffers. The image in `before` stays
  // alive across both readings, so it does not count towards the difference.
  const int64_t held = anonymousBytes();
  EXPECT_EQ(host.globalSetdown().err, PF_Err_NONE);
  // At least the input and the output buffer (8 MiB each) leave the process.
  constexpr int64_t kTwoBuffers = int64_t{16} << 20;
  // A reading of 0 means the figure was not available, so the memory check is skipped and the rest
  // of the test still runs.
  if (held > 0) {
    EXPECT_GE(held - anonymousBytes(), kTwoBuffers);
  }
  ASSERT_TRUE(host.globalSetup().ok());
  const auto after = host.render(opt);
  ASSERT_TRUE(after.ok()) << after.err;
  EXPECT_EQ(after.image.bytes, before.image.bytes);
}

TEST_F(EntryTest, AboutText) {
  const auto r = host.about();
  ASSERT_EQ(r.err, PF_Err_NONE);
  const std::string& msg = r.out.returnMsg;
  EXPECT_LT(msg.size(), 256u);
  const std::string head =
      "Hazeloom v1.1.0\r\rVector, Gaussian, Camera Lens, Box, Radial and Motion Blur "
      "(directional or tracked from the footage's own motion) in one GPU-accelerated "
      "effect.\r\r";
  // This must stop the test on a mismatch: with a message shorter than the head, the substr below
  // would throw.
  ASSERT_EQ(msg.substr(0, head.size()), head);
  // A credit line and a rights line follow.
  const std::string tail = msg.substr(head.size());
  // Exactly one carriage return, with text on both sides: for "A\rB", cr is 1 and the size 3
  // exceeds 2. A trailing return would fail.
  const auto cr = tail.find('\r');
  ASSERT_NE(cr, std::string::npos);
  EXPECT_GT(cr, 0u);
  EXPECT_GT(tail.size(), cr + 1);
  EXPECT_EQ(tail.find('\r', cr + 1), std::string::npos);
}

// One host condition and whether the module is expected to register under it. `fault` is read only
// when `faultySuite` is set.
struct GlobalCase {
  const char* what;
  int32_t applId;
  const char* faultySuite;  // null: all suites there
  hzhost::SuiteFault fault;
  bool noBasicSuite;
  bool registers;
};

TEST_F(EntryTest, GlobalSetupUnderEachHost) {
  const GlobalCase cases[] = {
      {"compositing host", 0x46585443, nullptr, {}, false, true},
      {"other host", PF_APPL_ID_PREMIERE, nullptr, {}, false, false},
      {"no utility suite", 0x46585443, kAEGPUtilitySuite, hzhost::SuiteFault::Missing, false,
       false},
      {"null utility suite", 0x46585443, kAEGPUtilitySuite, hzhost::SuiteFault::Null, false, false},
      {"hollow utility suite", 0x46585443, kAEGPUtilitySuite, hzhost::SuiteFault::Hollow, false,
       false},
      {"no basic suite", 0x46585443, nullptr, {}, true, false},
  };
  for (const GlobalCase& c : cases) {
    SCOPED_TRACE(c.what);
    host.config().applId = c.applId;
    // The rows share one host, so the previous row's faults are cleared before this row's are set.
    host.faults() = hzhost::Faults{};
    if (c.faultySuite) host.faults().suites[c.faultySuite] = c.fault;
    host.faults().noBasicSuite = c.noBasicSuite;
    const auto r = host.globalSetup();
    // Being unable to register is not an error: version and flags are the same in every row, and
    // only the registration call differs.
    EXPECT_EQ(r.err, PF_Err_NONE);
    EXPECT_EQ(r.out.myVersion, 0x88600u);
    EXPECT_EQ(r.out.outFlags, 0x6000202);
    EXPECT_EQ(r.out.outFlags2, 0x8221408);
    EXPECT_TRUE(r.leftHeld.empty()) << joined(r.leftHeld);
    const auto regs = callsOf(r.calls, Call::Aegp);
    if (c.registers) {
      ASSERT_EQ(regs.size(), 1u);
      EXPECT_EQ(regs[0].function, "AEGP_RegisterWithAEGP");
      EXPECT_EQ(regs[0].text, "Hazeloom");
    } else {
      EXPECT_TRUE(regs.empty());
    }
    // On this host the module must not even ask for a suite, whereas in the other rows that do not
    // register it may try and fail.
    if (c.applId == PF_APPL_ID_PREMIERE) {
      EXPECT_TRUE(callsOf(r.calls, Call::AcquireSuite).empty());
    }
  }
}

TEST_F(EntryTest, DescriptionAgreesWithGlobalSetup) {
  const hzhost::Description& d = host.description();
  ASSERT_TRUE(d.present);
  const auto r = host.globalSetup();
  EXPECT_EQ(d.name, "Hazeloom");
  EXPECT_FALSE(d.matchName.empty());
  EXPECT_FALSE(d.category.empty());
  EXPECT_EQ(d.entry, "EffectMain");
  // The description is compared with what setup really returned, not with constants, so changing
  // either side alone fails here.
  EXPECT_EQ(d.version, r.out.myVersion);
  EXPECT_EQ(d.outFlags, static_cast<uint32_t>(r.out.outFlags));
  EXPECT_EQ(d.outFlags2, static_cast<uint32_t>(r.out.outFlags2));
  const auto regs = callsOf(r.calls, Call::Aegp);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].text, d.name);
}

struct RaiseCase {
  const char* function;
  hzhost::Raise raise;
  int32_t expected;
};

// An exception thrown by a host callback in the middle of a command comes
// back as an error code, with every suite of the command released.
TEST_F(EntryTest, ExceptionsBecomeErrorCodes) {
  // An allocation failure maps to the out-of-memory code and the other exception to the
  // internal-damage code, whichever callback throws.
  const RaiseCase cases[] = {
      {"add_param", hzhost::Raise::BadAlloc, PF_Err_OUT_OF_MEMORY},
      {"add_param", hzhost::Raise::Exception, PF_Err_INTERNAL_STRUCT_DAMAGED},
      {"checkout_param", hzhost::Raise::BadAlloc, PF_Err_OUT_OF_MEMORY},
      {"checkout_layer", hzhost::Raise::Exception, PF_Err_INTERNAL_STRUCT_DAMAGED},
      {"AEGP_GetLayerFlags", hzhost::Raise::BadAlloc, PF_Err_OUT_OF_MEMORY},
      {"checkout_layer_pixels", hzhost::Raise::BadAlloc, PF_Err_OUT_OF_MEMORY},
      {"checkout_output", hzhost::Raise::Exception, PF_Err_INTERNAL_STRUCT_DAMAGED},
      {"PF_GetPixelFormat", hzhost::Raise::BadAlloc, PF_Err_OUT_OF_MEMORY},
      {"iterate_generic", hzhost::Raise::BadAlloc, PF_Err_OUT_OF_MEMORY},
  };
  gaussian(3.6, true, 16, 8, 32);
  for (const RaiseCase& c : cases) {
    SCOPED_TRACE(std::string(c.function) +
                 (c.raise == hzhost::Raise::BadAlloc ? " bad_alloc" : ""));
    host.faults() = hzhost::Faults{};
    host.faults().calls.push_back({c.function, -1, 1, 1, c.raise});
    int32_t err;
    std::vector<std::string> held;
    // add_param is reached through parameter setup, the other callbacks through a render.
    if (std::string(c.function) == "add_param") {
      const auto r = host.paramsSetup();
      err = r.err, held = r.leftHeld;
    } else {
      const auto r = host.render(hzhost::RenderOptions{});
      // A render has two stages that can each hold suites, so what both left held is joined into
      // one list.
      err = r.err, held = r.pre.leftHeld;
      held.insert(held.end(), r.smart.leftHeld.begin(), r.smart.leftHeld.end());
    }
    EXPECT_EQ(err, c.expected);
    EXPECT_TRUE(held.empty()) << joined(held);
    // Faults are cleared before setting up again so that none can strike the setup itself. The
    // controls are then applied anew, and the next row starts as the first did.
    host.faults() = hzhost::Faults{};
    ASSERT_TRUE(host.setup());
    gaussian(3.6, true, 16, 8, 32);
  }
}

}  // namespace
}  // namespace hzplug
