// uninstall, from the command line and from the menu.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/service_fixture.h"
#include "support/fixture.h"

namespace portvane::testing {
namespace {

// Checks the uninstall command, run directly and from the menu, against a fake installation under
// the test root. Prepare writes the realm binary, the portvane binary, the store, the rendered
// config and the unit file. Questions is the expected run of three prompts in fixed order: the
// realm binary, then the etc/realm directory, then the portvane binary. The service is stopped,
// disabled and reloaded, and its unit file removed, without asking; each of the three paths goes
// only when its answer is read as yes.
class UninstallTest : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    // SetUp installs once; tests that loop over cases call Prepare again to restore what an
    // earlier case removed.
    Prepare();
  }
  // The installed pieces that uninstall offers to remove.
  void Prepare() {
    WriteFile("bin/realm", "#!/bin/sh\nexit 0\n", 0755);
    WriteFile("bin/portvane", "#!/bin/sh\nexit 0\n", 0755);
    WriteFile("etc/realm/portvane.json", StoreJson({RuleJson(8080, true)}));
    WriteFile("etc/realm/config.toml", "[log]\n");
    WriteFile("systemd/realm.service", "[Unit]\n");
  }
  std::string Questions() const {
    return "是否删除 " + Path("bin/realm") + " [y/N]: 是否删除 " + Path("etc/realm") +
           " [y/N]: 是否删除 " + Path("bin/portvane") + " [y/N]: ";
  }
};

// With no input every prompt is answered no. Even so, the unit file goes and the three systemctl
// calls run in stop, disable, daemon-reload order.
TEST_F(UninstallTest, EmptyInputAnswersNoToEverything) {
  const auto r = Run({"uninstall", "ignored"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Questions() + "卸载完成。\n");
  EXPECT_EQ(Calls("systemctl"), "stop realm\ndisable realm\ndaemon-reload\n");
  EXPECT_FALSE(Exists("systemd/realm.service"));
  EXPECT_TRUE(Exists("bin/realm"));
  EXPECT_TRUE(Exists("etc/realm/portvane.json"));
  EXPECT_TRUE(Exists("bin/portvane"));
}

TEST_F(UninstallTest, RemovesOnlyWhatIsConfirmed) {
  struct Case {
    const char* name;
    const char* input;
    bool realm_gone, etc_gone, portvane_gone;
  };
  // The cases pin down what counts as yes: y or yes in any letter case, with surrounding blanks,
  // tabs, carriage returns, U+3000 or no-break space trimmed. Partial words, trailing words,
  // Chinese answers and a final line without a line feed all count as no.
  const Case kCases[] = {
      {"y", "y\nn\nn\n", true, false, false},
      {"Y", "n\nY\nn\n", false, true, false},
      {"blanks and CR", "  yes \r\nn\n  YES\t\r\n", true, false, true},
      {"Yes and U+3000", "\u3000Yes\u00a0\nyes\nn\n", true, true, false},
      {"ye", "ye\nye\nye\n", false, false, false},
      {"yes please", "yes please\nn\nn\n", false, false, false},
      {"n and empty", "n\n\nN\n", false, false, false},
      {"Chinese", "是\n是的\n好\n", false, false, false},
      {"last y without a line feed", "n\nn\ny", false, false, false},
      {"all yes", "y\ny\ny\n", true, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Prepare();  // every case starts from a complete installation
    RunOptions o;
    o.stdin_text = c.input;
    o.stdin_pipe = true;
    const auto r = Run({"uninstall"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The printed text is the same in every case whatever is removed: all three prompts, then the
    // closing line.
    EXPECT_EQ(r.out, Questions() + "卸载完成。\n");
    EXPECT_EQ(!Exists("bin/realm"), c.realm_gone);
    EXPECT_EQ(!Exists("etc/realm"), c.etc_gone);
    EXPECT_EQ(!Exists("bin/portvane"), c.portvane_gone);
  }
}

// With the store moved outside etc/realm, answering yes to the directory removes etc/realm while
// the store at the other path stays.
TEST_F(UninstallTest, StoreOutsideEtcDirSurvivesItsRemoval) {
  SetEnv("PORTVANE_STORE_PATH", Path("elsewhere/portvane.json"));
  WriteFile("elsewhere/portvane.json", StoreJson({}));
  const auto r = Run({"uninstall"}, "n\ny\nn\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(Exists("etc/realm"));
  EXPECT_TRUE(Exists("elsewhere/portvane.json"));
}

// systemctl failures and absent paths are ignored: all three calls are still made, the status is 0
// and nothing reaches standard error.
TEST_F(UninstallTest, MissingServiceAndPathsPassSilently) {
  // Nothing of the service exists and systemctl fails at everything.
  FakeProgram("systemctl", "", "Unit realm.service not loaded.", 5);
  std::filesystem::remove(Path("systemd/realm.service"));
  std::filesystem::remove(Path("bin/realm"));
  const auto r = Run({"uninstall"}, "y\nn\nn\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Questions() + "卸载完成。\n");
  EXPECT_EQ(Calls("systemctl"), "stop realm\ndisable realm\ndaemon-reload\n");
}

// A directory in place of the unit file makes its removal fail after stop and disable but before
// daemon-reload. The command then exits 1 without printing a prompt or touching the three paths.
TEST_F(UninstallTest, UnitThatCannotBeRemovedStopsBeforeQuestions) {
  std::filesystem::remove(Path("systemd/realm.service"));
  WriteFile("systemd/realm.service/keep", "x");
  const auto r = Run({"uninstall"}, "y\ny\ny\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误：删除服务文件失败：remove " + Path("systemd/realm.service") +
                       ": Is a directory\n");
  EXPECT_EQ(Calls("systemctl"), "stop realm\ndisable realm\n");
  EXPECT_TRUE(Exists("bin/realm"));
  EXPECT_TRUE(Exists("etc/realm/portvane.json"));
  EXPECT_TRUE(Exists("bin/portvane"));
}

// Root is checked first, so there are no systemctl calls, and the unit file and binary stay
// despite the yes answers.
TEST_F(UninstallTest, RequiresRoot) {
  RunOptions o;
  o.as_nobody = true;
  o.stdin_text = "y\ny\ny\n";
  const auto r = Run({"uninstall"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误：" + kRootError + "\n");
  EXPECT_EQ(Calls("systemctl"), "");
  EXPECT_TRUE(Exists("systemd/realm.service"));
  EXPECT_TRUE(Exists("bin/realm"));
}

// Choosing 10 runs uninstall from the menu, and the next three lines answer its prompts from the
// same input. Afterwards the menu is printed again, and the run still exits 0 once input runs out.
TEST_F(UninstallTest, FromMenuReadsAnswersFromTheMenusReader) {
  RunOptions o;
  o.stdin_text = "10\ny\nn\ny\n";
  o.stdin_pipe = true;
  const auto r = Run({}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kMenu + Questions() + "卸载完成。\n" + kMenu);
  EXPECT_FALSE(Exists("bin/realm"));
  EXPECT_TRUE(Exists("etc/realm/portvane.json"));
  EXPECT_FALSE(Exists("bin/portvane"));
  EXPECT_FALSE(Exists("systemd/realm.service"));
}

}  // namespace
}  // namespace portvane::testing
