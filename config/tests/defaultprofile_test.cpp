/*
 * Checks the built-in default profile, the text in config_defaults, in two ways. The
 * DefaultProfile tests parse it into a ZnDatabase and compare its keys with the tables below, in
 * both directions for the share defaults. The DefaultProfileLookup tests load it through
 * ConfigFixture and read values as ZnSMBConfig delivers them, with command-line text winning over
 * the profile, the profile over the defaults, and disk shares falling back to the share defaults.
 * Adding or removing a default usually means changing the key count and a table too.
 */
#include "config/ZnDefaultProfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ZnDatabase.h"
#include "config/tests/config_fixture.h"
#include "system/ZnSysInfo.h"

namespace defaultprofile_test {

// Both prefixes end in a slash so that a share or group name can be appended directly.
const std::string kDisk = "smbserver/server/shares/unix/disk/";
const std::string kDefaults = "smbserver/server/shares/unix/defaults/";

TEST(DefaultProfile, ParsesToAllItsEntries) {
  ZnDatabase db;
  ASSERT_EQ(db.FromString(U(config_defaults), 0), 1) << S(db.ErrorString());
  ZnDList<ZnUniString> keys(10);
  db.ListKeys(U(""), keys);
  // Counts every key of the profile, so this number has to follow each entry added or removed. A
  // key defined twice counts once, since the later definition replaces the earlier.
  EXPECT_EQ(keys.Length(), 265u);
  // No key holds a header or comment.
  EXPECT_EQ(S(db.ToString(-1)).find('#'), std::string::npos);
  // Writing the entries back and reading them again changes nothing.
  ZnDatabase again;
  ASSERT_EQ(again.FromString(db.ToString(-1), 0), 1);
  EXPECT_EQ(S(again.ToString(-1)), S(db.ToString(-1)));
}

// The items of the folder and user share defaults.
// clang-format off
const std::vector<std::string> kShareDefaultItems = {
    "active", "autoroot", "browsable", "checktruncate", "comment", "nativefstype",
    "directorycache/sizelimit", "directorycache/ttl", "dirlist/timeout", "dirpath/timeout", "files/diropt",
    "files/manglechar", "files/manglelength", "files/shortnotlong", "files/shortwithbad", "files/shortnotupper",
    "files/shortnotlower", "files/longwithbad", "files/longnotupper", "files/longnotlower",
    "files/permissions/forfile", "files/permissions/fordir", "files/allowednames", "files/lower16",
    "files/process/shadowdir", "files/process/onopen", "files/process/onclose", "files/attr/hidden/pattern",
    "files/attr/hidden/forfiles", "files/attr/hidden/fordirs", "files/attr/system/pattern",
    "files/attr/system/forfiles", "files/attr/system/fordirs", "files/attr/archive/pattern",
    "files/attr/archive/forfiles", "files/attr/archive/fordirs", "followlinks", "path", "privileges",
    "windowsonly", "writable", "lock/behavioursupported", "type", "event/onconnect/script",
    "event/onconnect/scripttimeout", "event/onconnect/result",
};
// clang-format on

// The items of the three disk shares, and which of them each share sets.
struct DiskItem {
  // One row per item, with a flag for each share. False is a claim as well: the share must not set
  // the item itself, so that a lookup falls back to the defaults.
  std::string item;
  bool config, tools, netlogon;
};
const std::vector<DiskItem> kDiskItems = {
    {"type", true, true, true},
    {"comment", true, true, true},
    {"active", true, true, true},
    {"browsable", true, true, true},
    {"writable", true, true, true},
    {"path", true, true, true},
    {"privileges", true, true, true},
    {"files/permissions/forfile", true, false, true},
    {"files/permissions/fordir", true, false, false},
    {"files/lower16", true, false, false},
    {"files/attr/hidden/pattern", true, true, true},
    {"files/attr/hidden/forfiles", true, true, true},
    {"files/attr/hidden/fordirs", true, true, true},
    {"files/attr/system/pattern", true, true, true},
    {"files/attr/system/forfiles", true, true, true},
    {"files/attr/system/fordirs", true, true, true},
    {"files/process/onopen", false, true, true},
    {"files/process/onclose", false, false, true},
};

TEST(DefaultProfile, HoldsEveryKeyOfTheShareTables) {
  ZnDatabase db;
  ASSERT_EQ(db.FromString(U(config_defaults), 0), 1);
  // Folder and user defaults must offer the same items, so one list serves both.
  for (const std::string& item : kShareDefaultItems) {
    EXPECT_TRUE(db.KeyExists(U(kDefaults + "folder/" + item))) << item;
    EXPECT_TRUE(db.KeyExists(U(kDefaults + "user/" + item))) << item;
  }
  // And nothing beyond the tables.
  ZnDList<ZnUniString> all(10);
  db.ListKeys(U(""), all);
  size_t folder = 0, user = 0;
  for (const std::string& key : V(all)) {
    // rfind with position 0 is a prefix test, and its result adds 0 or 1. As each listed item was
    // found above, equal totals mean that no further key lies under the prefix.
    folder += key.rfind(kDefaults + "folder/", 0) == 0;
    user += key.rfind(kDefaults + "user/", 0) == 0;
  }
  EXPECT_EQ(folder, kShareDefaultItems.size());
  EXPECT_EQ(user, kShareDefaultItems.size());

  ZnDList<ZnUniString> shares(10);
  // Listing below a path yields one name per share, not one per key: config$ alone sets sixteen of
  // the items above, yet three results are expected.
  db.ListKeys(U("smbserver/server/shares/unix/disk"), shares);
  EXPECT_EQ(V(shares).size(), 3u);
  for (const DiskItem& d : kDiskItems) {
    // Compares presence with the flag, so an item that turns up in the wrong share fails just like
    // a missing one. For example, files/process/onclose may be set by netlogon only.
    EXPECT_EQ(db.KeyExists(U(kDisk + "config$/" + d.item)), d.config) << d.item;
    EXPECT_EQ(db.KeyExists(U(kDisk + "quorletools/" + d.item)), d.tools) << d.item;
    EXPECT_EQ(db.KeyExists(U(kDisk + "netlogon/" + d.item)), d.netlogon) << d.item;
  }
  // Printer and ipc$ keys are checked for presence only; extra ones show up just in the total
  // count above.
  for (const char* item : {"active", "browsable", "comment", "lpname", "queue/updatetime", "privileges", "namecheck"}) {
    EXPECT_TRUE(db.KeyExists(U(kDefaults + "printer/" + item))) << item;
  }
  for (const char* item : {"active", "browsable", "comment"}) {
    EXPECT_TRUE(db.KeyExists(U(std::string("smbserver/server/shares/ipc/bass/ipc$/") + item))) << item;
  }
  // Keys the daemon reads that deliberately have no default.
  for (const char* key : {"smbserver/server/diagnostics/dir", "smbserver/server/admin", "smbserver/server/printers",
                          "smbserver/server/authentication/transferkey"}) {
    // Giving one of these a default would change what a lookup finds when the administrator has
    // set nothing.
    EXPECT_FALSE(db.KeyExists(U(key))) << key;
  }
}

using DefaultProfileLookup = ConfigFixture;

TEST_F(DefaultProfileLookup, SessionPortFromDefaultsProfileAndSane) {
  const std::string key = "smbserver/netbios/ip/sessionmanager/port";
  // With an empty profile the value can only come from the defaults. GetValue also takes the
  // permitted range, here 1 to 65535, and returns 1 on success.
  Load("");
  int port = 0;
  ASSERT_EQ(ZnSMBConfig::GetValue(U(key), port, 1, 65535), 1);
  EXPECT_EQ(port, 139);

  // The same key in the profile hides the default, so 1139 replaces 139.
  Load("[" + key + "={(1139)}]\n");
  ASSERT_EQ(ZnSMBConfig::GetValue(U(key), port, 1, 65535), 1);
  EXPECT_EQ(port, 1139);

  // --sane appends the whole default profile to the command-line text.
  Load("[" + key + "={(1139)}]\n", std::string("[smbserver/lock/port={(4000)}]\n") + config_defaults);
  // The default text now sits in the command-line layer, which outranks the profile. Its 139
  // therefore beats the 1139 that won a moment ago.
  ASSERT_EQ(ZnSMBConfig::GetValue(U(key), port, 1, 65535), 1);
  EXPECT_EQ(port, 139);
}

TEST_F(DefaultProfileLookup, ValuesTheTablesName) {
  Load("");
  // The key exists but has an empty list. Reading one value needs at least one item and fails with
  // the reason below, while reading it as a list succeeds and gives nothing.
  EXPECT_EQ(Str("smbserver/server/authentication/server"), "<fail>");
  EXPECT_EQ(Reason(),
            "Config value has less items than minimum (0 < 1) for config key: smbserver/server/authentication/server");
  EXPECT_TRUE(List("smbserver/server/authentication/server").empty());

  EXPECT_EQ(List("smbserver/session/dialects"),
            (std::vector<std::string>{"NT LM 0.12", "Windows for Workgroups 3.1a", "DOS LANMAN2.1", "LANMAN2.1",
                                      "DOS LM1.2X002", "LM1.2X002"}));
  EXPECT_EQ(Str(kDisk + "config$/comment"), "Profile Editor only - do not delete");
  // Str gives numbers and switches as text, just as the profile holds them.
  EXPECT_EQ(Str(kDisk + "config$/followlinks"), "1");
  EXPECT_EQ(Str(kDisk + "config$/files/permissions/forfile"), "384");
  // quorletools does not set this item, as its false flag in kDiskItems shows, so 420 comes from
  // the share defaults. In octal it is 0644; the 384 that config$ sets for itself is 0600.
  EXPECT_EQ(Str(kDisk + "quorletools/files/permissions/forfile"), "420");
  EXPECT_EQ(Str(kDisk + "config$/privileges"), "%%ADMIN%%:*:1:root:*:rw");
  // The host name is filled in during the lookup, so the expected text is built from the running
  // machine. The %%USERNAME%% marker is still in place at this stage.
  EXPECT_EQ(Str("smbserver/server/netlogon/netlogonpath"),
            "\\\\" + S(ZnSysInfoHostName()) + "\\netlogon\\%%USERNAME%%");
  EXPECT_EQ(Str("smbserver/server/netlogon/netlogonhomedir"), "\\\\" + S(ZnSysInfoHostName()) + "\\%%USERNAME%%");
  // An empty value is a valid result and differs from "<fail>".
  EXPECT_EQ(Str("smbserver/session/domain"), "");
  // The first value contains the text used when QUORLE_DIR is not set, so this expectation holds
  // only for an environment without that variable.
  EXPECT_EQ(List("smbserver/server/authentication/names"),
            (std::vector<std::string>{"*:2:<$QUORLE_DIR not set>/qlnprofile/mapfile:0:", "*:0::0:"}));
  EXPECT_EQ(Str("smbserver/netbios/ip/naming/names"), "*:*:*:::Ryk Quillfen 3.00.925");

  // Every item of the share defaults reads through a folder share.
  for (const std::string& item : kShareDefaultItems) {
    // List reports failure as the single item "<fail>". An empty list passes, because an item may
    // have a default without values.
    EXPECT_NE(List(kDisk + "config$/" + item), std::vector<std::string>{"<fail>"}) << item;
  }
}

}  // namespace defaultprofile_test
