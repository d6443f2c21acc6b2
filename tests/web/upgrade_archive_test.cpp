/*
 * Tests how uploaded RAR4 upgrade archives are staged, checked, moved and installed. The
 * archive_dir fixture makes a private folder under /tmp holding an archive file and an empty
 * staging folder kept open as a descriptor. Its stage() helper writes raw bytes to that archive
 * and hands them to stage_upgrade_archive, and staged() lists what arrived at the top of the
 * staging folder. The upgrade_install fixture works inside the platform sandbox instead. There,
 * install_upgrade_archive is checked end to end: files land in /tmp, the journal shows which
 * commands ran, and no ".upgrade." staging folder may be left behind.
 */
#include "web/upgrade_archive.h"

#include "platform/platform.h"
#include "rar4_writer.h"
#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace {

// A private folder with an archive file and an empty staging folder.
class archive_dir : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/encoderd-rar-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root = name;
    ASSERT_EQ(mkdir((root + "/stage").c_str(), 0700), 0);
    stage_fd = open((root + "/stage").c_str(), O_RDONLY | O_DIRECTORY);
  }
  void TearDown() override {
    close(stage_fd);
    int parent = open("/tmp", O_RDONLY | O_DIRECTORY);
    // remove_tree takes a name relative to the /tmp descriptor, so the first five characters
    // "/tmp/" are cut off root; "/tmp/encoderd-rar-abc123" becomes "encoderd-rar-abc123".
    remove_tree(parent, root.substr(5));
    close(parent);
  }
  bool stage(const std::string& bytes, std::string& reason) {
    std::ofstream(root + "/a.rar", std::ios::binary) << bytes;
    return stage_upgrade_archive(root + "/a.rar", stage_fd, reason);
  }
  std::set<std::string> staged() {
    std::set<std::string> names;
    DIR* d = opendir((root + "/stage").c_str());
    // Every name that starts with a dot is skipped, which drops "." and "..", so only staged
    // entries are counted.
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
    return names;
  }

  std::string root;
  int stage_fd = -1;
};

rar4::entry file(const std::string& name, const std::string& data) { return rar4::entry{name, data}; }

TEST_F(archive_dir, good_archive_is_staged_with_its_tree) {
  std::string reason;
  ASSERT_TRUE(stage(rar4::archive({file("uk.txt", "echo up\n"), rar4::entry{"bin", "", rar4::folder},
                                   file("bin/tool", "abc"), file("./lib/x.so", "so")}),
                    reason))
      << reason;
  // Only top-level names are listed; "./lib/x.so" shows up as "lib", so a leading "./" is expected
  // to be dropped and the parent folder created even without a folder entry.
  EXPECT_EQ(staged(), (std::set<std::string>{"uk.txt", "bin", "lib"}));
  std::ifstream tool(root + "/stage/bin/tool");
  std::string text((std::istreambuf_iterator<char>(tool)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "abc");
}

TEST_F(archive_dir, unsafe_or_broken_archives_are_refused) {
  std::string truncated = rar4::archive({file("uk.txt", std::string(4000, 'x'))});
  // Cutting 2000 of the 4000 data bytes leaves the only file's data incomplete.
  truncated.resize(truncated.size() - 2000);
  std::vector<rar4::entry> many;
  // 513 entries are expected to exceed the stager's entry limit even though each entry is tiny.
  for (int i = 0; i < 513; ++i) many.push_back(file("f" + std::to_string(i), "x"));
  struct row {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"parent folder", rar4::archive({file("uk.txt", "x"), file("../evil", "x")})},
      {"inner parent", rar4::archive({file("a/../../evil", "x")})},
      {"absolute", rar4::archive({file("/etc/evil", "x")})},
      {"symlink", rar4::archive({file("uk.txt", "x"), rar4::entry{"link", "/etc", rar4::symlink}})},
      {"device", rar4::archive({rar4::entry{"dev", "", rar4::char_device}})},
      {"bad crc", rar4::archive({rar4::entry{"uk.txt", "echo", rar4::regular, false, true}})},
      {"truncated", truncated},
      {"encrypted", rar4::archive({rar4::entry{"uk.txt", "echo", rar4::regular, true, false}})},
      {"too many entries", rar4::archive(many)},
      {"not an archive", "plain text"},
      {"empty", ""},
  };
  for (const row& r : rows) {
    std::string reason;
    EXPECT_FALSE(stage(r.bytes, reason)) << r.what;
    EXPECT_FALSE(reason.empty()) << r.what;
  }
}

// Staging itself accepts "etc/passwd"; the refusal must come from the move, where the target's
// "etc" is a symlink pointing outside the target, and no file may appear through it.
TEST_F(archive_dir, a_symlinked_target_folder_is_not_entered) {
  std::string reason;
  ASSERT_TRUE(stage(rar4::archive({file("uk.txt", "x"), file("etc/passwd", "evil")}), reason)) << reason;
  ASSERT_EQ(mkdir((root + "/target").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink((root + "/elsewhere").c_str(), (root + "/target/etc").c_str()), 0);
  int target = open((root + "/target").c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_FALSE(move_staged_files(stage_fd, target, reason));
  close(target);
  EXPECT_NE(access((root + "/elsewhere/passwd").c_str(), F_OK), 0);
}

class upgrade_install : public testing::Test {
 protected:
  void SetUp() override {
    sandbox::clear_journal();
    sandbox::script({});
    sandbox::remove("/tmp/uk.txt");
    sandbox::remove("/tmp/tool");
  }
  static mode_t mode_of(const std::string& system_path) {
    struct stat st {};
    stat(platform::map_path(system_path).c_str(), &st);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type bits,
    // so 0755 can be compared directly.
    return st.st_mode & 07777;
  }
  static bool staging_left() {
    DIR* d = opendir(platform::map_path("/tmp").c_str());
    bool found = false;
    while (dirent* e = readdir(d)) found = found || std::string(e->d_name).rfind(".upgrade.", 0) == 0;
    closedir(d);
    return found;
  }
};

TEST_F(upgrade_install, files_land_in_tmp_executable_and_the_script_runs) {
  sandbox::write("/tmp/uk.rar", rar4::archive({file("uk.txt", "echo hi\n"), file("tool", "bin")}));
  EXPECT_EQ(install_upgrade_archive("/tmp/uk.rar"), 0);
  EXPECT_EQ(sandbox::read("/tmp/tool"), "bin");
  EXPECT_EQ(mode_of("/tmp/tool"), 0755u);
  EXPECT_EQ(mode_of("/tmp/uk.txt"), 0755u);
  EXPECT_EQ(sandbox::journal(), std::vector<std::string>{"sh /tmp/uk.txt"});
  EXPECT_FALSE(staging_left());
}

// An archive without uk.txt must be refused before anything is copied or run.
TEST_F(upgrade_install, failures_run_nothing_and_leave_no_staging) {
  sandbox::write("/tmp/uk.rar", rar4::archive({file("readme", "x")}));
  EXPECT_EQ(install_upgrade_archive("/tmp/uk.rar"), -1);
  EXPECT_FALSE(sandbox::exists("/tmp/readme"));
  EXPECT_TRUE(sandbox::journal().empty());
  EXPECT_FALSE(staging_left());

  // A scripted entry for the sh command line, together with a script ending in exit 1, makes the
  // run fail; the command is still journaled once and the install reports -1.
  sandbox::script({"1\tsh /tmp/uk.txt\t"});
  sandbox::write("/tmp/uk.rar", rar4::archive({file("uk.txt", "exit 1\n")}));
  EXPECT_EQ(install_upgrade_archive("/tmp/uk.rar"), -1);
  EXPECT_EQ(sandbox::journal(), std::vector<std::string>{"sh /tmp/uk.txt"});
}

}  // namespace
