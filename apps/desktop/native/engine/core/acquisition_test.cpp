#include "engine/core/acquisition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine/core/messages.h"
#include "engine/core/test_helpers.h"
#include "platform/archive/test_support.h"
#include "platform/digest/sha256.h"
#include "platform/http/test_support.h"
#include "platform/process/process.h"

namespace pellix::engine::core {
namespace {

using namespace testing;
using platform::archive::testing::tar_gz_archive;
using platform::archive::testing::TarEntry;
using platform::archive::testing::zip_archive;
using platform::archive::testing::ZipEntry;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::write_file;

// A core that says who it is when run.
std::string script(std::string_view says) { return "#!/bin/sh\necho " + std::string(says) + "\n"; }

enum class Form { zip, tar_gz };

// One archive of the release's form with the named entries (in order).
std::string archive(Form form, const std::vector<std::pair<std::string, std::string>>& entries) {
  if (form == Form::zip) {
    std::vector<ZipEntry> zip;
    for (const auto& [name, data] : entries) zip.push_back({.name = name, .data = data});
    return zip_archive(zip);
  }
  std::vector<TarEntry> tar;
  for (const auto& [name, data] : entries) tar.push_back({.name = name, .data = data});
  return tar_gz_archive(tar);
}

const std::string kEntry = "sing-box-1.14.3-linux-amd64/sing-box";
const std::string kAsset = "/releases/v1.14.3/sing-box-1.14.3-linux-amd64.tar.gz";

// The release site on 127.0.0.1 serving one body at the asset's address, and the settings that
// pin that body's digest.
struct Release {
  Home home;
  ScopedEnv override_env{"KELO_SING_BOX_PATH", std::nullopt};
  platform::http::testing::ProxyEnvironment no_proxy;
  platform::http::testing::TestServer server;
  std::string body;
  int status = 200;
  std::chrono::milliseconds delay{0};
  Settings settings;

  Release() {
    // A 100 MiB body takes a while under a sanitizer on a busy machine.
    server.server().set_write_timeout(120, 0);
    server.server().Get(kAsset, [this](const httplib::Request&, httplib::Response& res) {
      server.count();
      std::this_thread::sleep_for(delay);
      res.status = status;
      res.set_content(body, "application/gzip");
    });
    server.start();
    settings.core_release_base = server.url("/releases");
  }
  void serve(std::string bytes) {
    body = std::move(bytes);
    settings.core_archive_sha256 = platform::sha256_hex(body);
  }
  Result<fs::path> acquire() { return ensure_core_binary(home.paths, settings); }
  fs::path local() const { return home.data() / "sing-box"; }
};

std::string run_output(const fs::path& program) {
  platform::Command command;
  command.program = program.string();
  auto output = platform::run_captured(std::move(command));
  return output ? output->standard_output : output.error();
}

TEST(CoreAcquisition, TheOverrideIsUsedUnchangedWhenItNamesSomething) {
  Release r;
  write_file(r.local(), script("local"));
  ScopedEnv override_env("KELO_SING_BOX_PATH");
  for (const std::string& missing : {(r.home.home.path() / "absent").string(), std::string(), std::string("\xFF")}) {
    override_env.set(missing);
    auto found = r.acquire();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, r.local()) << "'" << missing << "' is ignored";
  }
  override_env.set(r.home.home.path().string());  // a folder counts
  EXPECT_EQ(r.acquire().value_or(""), r.home.home.path());
  EXPECT_EQ(r.server.requests(), 0);
}

TEST(CoreAcquisition, TheLocalCopyBeatsTheInstallationCopyAndNothingIsDownloaded) {
  Release r;
  const fs::path installed = r.home.paths.resource_dir / "sing-box" / "sing-box";
  write_file(installed, script("installed"));
  EXPECT_EQ(r.acquire().value_or(""), installed);
  write_file(r.local(), script("local"));
  EXPECT_EQ(r.acquire().value_or(""), r.local());
  EXPECT_EQ(r.server.requests(), 0);
}

TEST(CoreAcquisition, AMissingDataFolderEndsTheCallEvenWithAnInstallationCopy) {
  Release r;
  write_file(r.home.paths.resource_dir / "sing-box" / "sing-box", script("installed"));
  ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  auto found = r.acquire();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "无法确定应用数据文件夹。");
}

TEST(CoreAcquisition, DownloadsUnpacksAndKeepsTheExecutable) {
  for (Form form : {Form::zip, Form::tar_gz}) {
    Release r;
    r.serve(archive(form, {{"sing-box-1.14.3-linux-amd64/", ""},
                           {"sing-box-1.14.3-linux-amd64/LICENSE", "licence"},
                           {kEntry, script("unpacked")}}));
    auto found = r.acquire();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, r.local());
    EXPECT_EQ(run_output(*found), "unpacked\n");
    EXPECT_EQ(fs::status(*found).permissions() & fs::perms::all, fs::perms(0700)) << "the user's alone";
    EXPECT_FALSE(fs::exists(r.home.data() / "sing-box.download"));
    EXPECT_EQ(r.acquire().value_or(""), r.local());
    EXPECT_EQ(r.server.requests(), 1) << "the kept copy is found next time";
  }
}

TEST(CoreAcquisition, TheProgramIsTheFirstEntryEndingInTheExactName) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::optional<std::string> says;  // nullopt: no entry matches
  };
  const Case cases[] = {
      {"two matches: the first", {{"a/sing-box", script("first")}, {"b/sing-box", script("second")}}, "first\n"},
      {"at the root", {{"sing-box", script("root")}}, std::nullopt},
      {"upper case", {{"dir/SING-BOX", script("upper")}}, std::nullopt},
      {"backslash", {{"dir\\sing-box", script("backslash")}}, std::nullopt},
      {"backslash, then slash", {{"dir\\sing-box", script("backslash")}, {"dir/sing-box", script("slash")}}, "slash\n"},
      {"a longer name", {{"dir/sing-box.sig", "sig"}, {"dir/my-sing-box", script("mine")}}, std::nullopt},
      {"nested deeper", {{"a/b/c/sing-box", script("deep")}}, "deep\n"},
  };
  for (Form form : {Form::zip, Form::tar_gz}) {
    for (const Case& c : cases) {
      Release r;
      r.serve(archive(form, c.entries));
      auto found = r.acquire();
      if (c.says) {
        ASSERT_TRUE(found) << c.name << ": " << found.error();
        EXPECT_EQ(run_output(*found), *c.says) << c.name;
      } else {
        ASSERT_FALSE(found) << c.name;
        EXPECT_EQ(found.error(), messages::kArchiveMissingCore) << c.name;
        EXPECT_FALSE(fs::exists(r.local())) << c.name;
      }
    }
  }
}

TEST(CoreAcquisition, NamesMatchWhateverTheirEncoding) {
  struct Case {
    const char* name;
    std::string archive;
  };
  const Case cases[] = {
      // "é" in code page 437, without the UTF-8 flag, and not valid UTF-8.
      {"code page 437", zip_archive({{.name = "d/\x82/sing-box", .data = script("cp437")}})},
      {"flagged UTF-8", zip_archive({{.name = "核心/sing-box", .data = script("cp437"), .utf8_flag = true}})},
      {"unflagged UTF-8", zip_archive({{.name = "核心/sing-box", .data = script("cp437")}})},
      {"raw tar bytes", tar_gz_archive({{.name = "\xFF\xFE/sing-box", .data = script("cp437")}})},
  };
  for (const Case& c : cases) {
    Release r;
    r.serve(c.archive);
    auto found = r.acquire();
    ASSERT_TRUE(found) << c.name << ": " << found.error();
    EXPECT_EQ(run_output(*found), "cp437\n") << c.name;
  }
}

TEST(CoreAcquisition, DownloadFailuresGiveTheirTexts) {
  const std::string program = zip_archive({{.name = kEntry, .data = script("x")}});
  struct Case {
    const char* name;
    std::function<void(Release&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"404",
       [&](Release& r) {
         r.serve(program);
         r.status = 404;
       },
       "下载 sing-box 核心失败（HTTP 404）。"},
      {"no server",
       [&](Release& r) {
         r.serve(program);
         r.settings.core_release_base = "http://127.0.0.1:" + std::to_string(platform::http::testing::unused_port());
       },
       std::string(messages::kDownloadFailed)},
      {"not an archive", [](Release& r) { r.serve("<html>moved</html>"); }, std::string(messages::kArchiveInvalid)},
      {"digest mismatch",
       [&](Release& r) {
         r.serve(program);
         r.settings.core_archive_sha256 = std::string(64, 'a');
       },
       std::string(messages::kArchiveInvalid)},
      {"no digest pinned",
       [&](Release& r) {
         r.serve(program);
         r.settings.core_archive_sha256.clear();
       },
       std::string(messages::kArchiveInvalid)},
      {"declared size over the limit",
       [](Release& r) { r.serve(zip_archive({{.name = kEntry, .data = "x", .declared_size = kCoreSizeLimit + 1}})); },
       std::string(messages::kCoreSize)},
      {"exactly the size limit is opened", [](Release& r) { r.serve(std::string(kCoreSizeLimit, 'x')); },
       std::string(messages::kArchiveInvalid)},
      {"one byte over", [](Release& r) { r.serve(std::string(kCoreSizeLimit + 1, 'x')); },
       std::string(messages::kArchiveSize)},
  };
  for (const Case& c : cases) {
    Release r;
    c.arrange(r);
    auto found = r.acquire();
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(r.local())) << c.name;
    EXPECT_FALSE(fs::exists(r.home.data() / "sing-box.download")) << c.name;
  }
}

TEST(CoreAcquisition, WithoutAPinnedDigestNothingIsRequested) {
  Release r;
  r.serve(zip_archive({{.name = kEntry, .data = script("x")}}));
  r.settings.core_archive_sha256.clear();
  EXPECT_FALSE(r.acquire());
  EXPECT_EQ(r.server.requests(), 0);
}

TEST(CoreAcquisition, AnEntryThatCannotBeOpenedBeforeTheProgramEndsTheCall) {
  const ZipEntry unopenable[] = {
      {.name = "dir/README", .data = "read me", .method = 66},  // a method no reader knows
      {.name = "dir/README", .data = "read me", .encrypted = true},
  };
  for (const ZipEntry& first : unopenable) {
    Release r;
    r.serve(zip_archive({first, {.name = kEntry, .data = script("x")}}));
    auto found = r.acquire();
    ASSERT_FALSE(found);
    EXPECT_FALSE(found.error().empty());
    EXPECT_NE(found.error(), messages::kArchiveInvalid);
    EXPECT_NE(found.error(), messages::kArchiveMissingCore);
    EXPECT_FALSE(fs::exists(r.local()));
  }
  // After the program, such an entry is never reached.
  Release r;
  r.serve(zip_archive({{.name = kEntry, .data = script("x")}, unopenable[0]}));
  EXPECT_TRUE(r.acquire());
}

// The central directory is the archive's list of its entries: its order decides, and an entry
// laid out in the file but not listed there is not part of the archive.
TEST(CoreAcquisition, ZipEntriesAreWalkedInCentralDirectoryOrder) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> laid_out;
    std::vector<std::size_t> listed;
    std::string says;
  };
  const Case cases[] = {
      {"listed first, laid out second",
       {{.name = "b/sing-box", .data = script("laid-out-first")},
        {.name = "a/sing-box", .data = script("listed-first")}},
       {1, 0},
       "listed-first\n"},
      {"laid out but not listed",
       {{.name = "hidden/sing-box", .data = script("hidden")}, {.name = kEntry, .data = script("listed")}},
       {1},
       "listed\n"},
  };
  for (const Case& c : cases) {
    Release r;
    r.serve(zip_archive(c.laid_out, c.listed));
    auto found = r.acquire();
    ASSERT_TRUE(found) << c.name << ": " << found.error();
    EXPECT_EQ(run_output(*found), c.says) << c.name;
  }
}

// An entry with the program's name that is not a regular file holds no program: a link would
// make the program run whatever it points at.
TEST(CoreAcquisition, OnlyARegularFileIsTheProgram) {
  using Type = TarEntry::Type;
  const TarEntry impostors[] = {
      {.name = kEntry, .data = "/bin/sh", .type = Type::symlink},
      {.name = kEntry, .data = "sing-box-1.14.3-linux-amd64/LICENSE", .type = Type::hardlink},
      {.name = kEntry, .type = Type::fifo},
      {.name = kEntry, .type = Type::directory},
  };
  for (const TarEntry& impostor : impostors) {
    SCOPED_TRACE(static_cast<int>(impostor.type));
    {
      Release r;
      r.serve(tar_gz_archive({{.name = "sing-box-1.14.3-linux-amd64/LICENSE", .data = "licence"}, impostor}));
      auto found = r.acquire();
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), messages::kArchiveMissingCore);
      EXPECT_FALSE(fs::exists(fs::symlink_status(r.local())));
    }
    Release r;
    r.serve(tar_gz_archive({impostor, {.name = "other/sing-box", .data = script("regular")}}));
    auto found = r.acquire();
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*found)));
    EXPECT_EQ(run_output(*found), "regular\n");
  }
}

// A ZIP entry's declared size is only a claim. Unpacking stops once the content runs past it or
// past the limit: a megabyte of deflated zeros stands for a gigabyte, and a declaration that
// passes the size check must not make the program inflate all of it first. The deflated stream
// of the lying entries breaks a megabyte past the point where the unpacking must stop: reading
// on to it (and rejecting the size only afterwards) would fail with the reader's text instead.
TEST(CoreAcquisition, ADeclaredSizeThatLiesIsCutWhileInflating) {
  const std::string program = script("deflated");
  const std::string broken = "\xFF\xFF\xFF\xFF";  // a block of the reserved type
  struct Case {
    const char* name;
    std::string content;
    std::uint64_t declared;
    std::string damaged_tail;
    std::optional<std::string> error;  // nullopt: unpacked
  };
  const Case cases[] = {
      {"honest", program, program.size(), "", std::nullopt},
      {"more than declared", std::string(1 << 20, '\0'), 64, broken, std::string(messages::kCoreSize)},
      {"declared at the limit, more inside", std::string(kCoreSizeLimit + (1 << 20), '\0'), kCoreSizeLimit, broken,
       std::string(messages::kCoreSize)},
  };
  for (const Case& c : cases) {
    Release r;
    r.serve(zip_archive({{.name = kEntry,
                          .data = c.content,
                          .declared_size = c.declared,
                          .deflate = true,
                          .damaged_tail = c.damaged_tail}}));
    ASSERT_LT(r.body.size(), std::size_t(1) << 20) << c.name;
    auto found = r.acquire();
    if (!c.error) {
      ASSERT_TRUE(found) << c.name << ": " << found.error();
      EXPECT_EQ(run_output(*found), "deflated\n");
      continue;
    }
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error(), *c.error) << c.name;
    EXPECT_FALSE(fs::exists(r.local())) << c.name;
    EXPECT_FALSE(fs::exists(r.home.data() / "sing-box.download")) << c.name;
  }
}

TEST(CoreAcquisition, ALinkPlantedAtTheTemporaryNameIsReplacedNotWrittenThrough) {
  Release r;
  r.serve(tar_gz_archive({{.name = kEntry, .data = script("unpacked")}}));
  const fs::path victim = r.home.home.path() / "victim";
  write_file(victim, "keep me");
  fs::create_directories(r.home.data());
  fs::create_symlink(victim, r.home.data() / "sing-box.download");
  auto found = r.acquire();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(run_output(*found), "unpacked\n");
}

TEST(CoreAcquisition, TwoAcquisitionsAtOnceDownloadOnce) {
  Release r;
  r.serve(tar_gz_archive({{.name = kEntry, .data = script("unpacked")}}));
  r.delay = std::chrono::milliseconds(200);
  auto first = std::async(std::launch::async, [&] { return r.acquire(); });
  auto second = std::async(std::launch::async, [&] { return r.acquire(); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, r.local());
  EXPECT_EQ(*b, r.local());
  EXPECT_EQ(r.server.requests(), 1);
}

}  // namespace
}  // namespace pellix::engine::core
