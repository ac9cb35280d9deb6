#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "listener/locate.h"
#include "support/child_process_fixtures.h"

namespace fs = std::filesystem;

namespace {

enum class Entry { File, Folder, Link, Dangling };

struct Layout {
  const char* name;
  std::vector<std::pair<const char*, Entry>> entries;  // relative to the temporary root
  const char* found;                                   // relative to the root, or null
};

}  // namespace

// The program lives in app/, its resource folder is res/.
TEST(LocateBinary, TakesTheFirstCandidateThatIsAFile) {
  const Layout cases[] = {
      {"beside wins over bin",
       {{"app/iperf3", Entry::File}, {"app/bin/iperf3", Entry::File}},
       "app/iperf3"},
      {"only in bin", {{"app/bin/iperf3", Entry::File}}, "app/bin/iperf3"},
      {"a folder of that name is skipped",
       {{"app/iperf3", Entry::Folder}, {"app/bin/iperf3", Entry::File}},
       "app/bin/iperf3"},
      {"a link to a file counts", {{"app/iperf3", Entry::Link}}, "app/iperf3"},
      {"a dangling link does not",
       {{"app/iperf3", Entry::Dangling}, {"res/iperf3", Entry::File}},
       "res/iperf3"},
      {"resource folder after the program's",
       {{"res/iperf3", Entry::File}, {"res/bin/iperf3", Entry::File}},
       "res/iperf3"},
      {"resource bin last", {{"res/bin/iperf3", Entry::File}}, "res/bin/iperf3"},
      {"program's bin before the resource folder",
       {{"app/bin/iperf3", Entry::File}, {"res/iperf3", Entry::File}},
       "app/bin/iperf3"},
      {"nothing anywhere", {{"app/iperf3-server", Entry::File}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir.path();
    fs::create_directories(root / "app");
    fs::create_directories(root / "res");
    dir.write("target/real", "x");
    for (const auto& [rel, kind] : c.entries) {
      const fs::path p = root / rel;
      fs::create_directories(p.parent_path());
      switch (kind) {
        case Entry::File: dir.write(rel, "#!/bin/sh\n"); break;
        case Entry::Folder: fs::create_directories(p); break;
        case Entry::Link: fs::create_symlink(root / "target/real", p); break;
        case Entry::Dangling: fs::create_symlink(root / "target/missing", p); break;
      }
    }
    const auto found = locate_binary_in(root / "app/pathlume", root / "res", "iperf3");
    if (c.found) EXPECT_EQ(found, std::optional(root / c.found));
    else EXPECT_EQ(found, std::nullopt);
  }
}

TEST(LocateBinary, AnswersThePathAsJoinedAndSkipsMissingSources) {
  TempDir dir;
  const fs::path root = dir.path();
  dir.write("app/bin/iperf3", "x");
  dir.write("res/iperf3", "x");
  // Not made canonical: the ".." stays.
  EXPECT_EQ(locate_binary_in(root / "app/../app/pathlume", {}, "iperf3"),
            std::optional(root / "app/../app/bin/iperf3"));
  // No executable path: the resource folder alone; neither: nothing.
  EXPECT_EQ(locate_binary_in({}, root / "res", "iperf3"), std::optional(root / "res/iperf3"));
  EXPECT_EQ(locate_binary_in({}, {}, "iperf3"), std::nullopt);
  // A folder that cannot be read through is only a missing candidate.
  EXPECT_EQ(locate_binary_in(root / "app/bin/iperf3/pathlume", {}, "iperf3"), std::nullopt);
}

TEST(LocateBinary, FindsTheBuildsLinkBesideTheTestPrograms) {
  // The build links bin/iperf3 to the system's iperf3 next to its programs.
  shell::App app(nullptr, {});
  const auto found = locate_binary(app, CLIENT_BINARY);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, shell::executable_path().parent_path() / "bin" / "iperf3");
  EXPECT_TRUE(fs::is_symlink(*found));
}
