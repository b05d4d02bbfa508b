// Handles and their arithmetic, node ids, the attributes of listed files,
// and READDIR's paging over a directory that changes between pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nfsgw/ZnSMBNFSFileSystem.h"

namespace nodetree_test {
namespace {

// Every byte holds the same value, so a test can see at once which bytes an increment touched.
ZnSMBNFSHandle Handle(uint8_t fill) {
  ZnSMBNFSHandle::Bytes b;
  b.fill(fill);
  return ZnSMBNFSHandle(b);
}

TEST(GatewayHandles, Arithmetic) {
  // The bottom, bytes 8 to 31, counts as one number with byte 31 lowest. All ones plus one would
  // leave it zero, a value the increment steps over by going to 1.
  ZnSMBNFSHandle h = Handle(0xFF);
  h.IncBottom();
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(h.Raw()[i], 0xFF) << "top untouched";
  for (size_t i = 8; i < 31; ++i) EXPECT_EQ(h.Raw()[i], 0) << i;
  EXPECT_EQ(h.Raw()[31], 1) << "a wrapped bottom is 1, never 0";

  ZnSMBNFSHandle t = Handle(0xFF);
  // The top is bytes 0 to 7. Its overflow is dropped and does not run into byte 8, and unlike the
  // bottom it may become zero.
  t.IncTop();
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(t.Raw()[i], 0) << "the 64-bit top wraps";
  EXPECT_EQ(t.Raw()[8], 0xFF);

  // 00 FF FF FF plus one is 01 00 00 00: the carry passes three bytes and stops at byte 28. Byte
  // 31 may end as 0 here, since only a bottom that is zero as a whole is moved on to 1.
  ZnSMBNFSHandle carry = Handle(0);
  ZnSMBNFSHandle::Bytes b = carry.Raw();
  b[28] = 0x00;
  b[29] = 0xFF;
  b[30] = 0xFF;
  b[31] = 0xFF;
  carry = ZnSMBNFSHandle(b);
  carry.IncBottom();
  EXPECT_EQ(carry.Raw()[28], 1);
  EXPECT_EQ(carry.Raw()[31], 0);
  EXPECT_FALSE(carry.BottomIsZero());
  carry.ClearBottom();
  EXPECT_TRUE(carry.BottomIsZero());

  ZnSMBNFSHandle wire = ZnSMBNFSHandle::FromWire(Handle(7).ToWire());
  EXPECT_EQ(wire, Handle(7));
}

class GatewayTree : public ::testing::Test {
 protected:
  // The root handle is set here, before a test asks for Root() or adds children. RootAndIds
  // resolves the same handle again.
  GatewayTree() : fs(nullptr, ZnSMBNFSServerConfig()) { fs._init(Handle(0x11).ToWire()); }

  // A node below parent, as the list updates make them.
  // The name in UTF-8.
  ZnSMBNFSNode* Child(ZnSMBNFSNode* parent, const std::string& name) {
    // The vector may move its elements as it grows, but the nodes stay where they are, so the raw
    // pointers held by the tree remain valid.
    owned.push_back(std::make_unique<ZnSMBNFSNode>());
    ZnSMBNFSNode* n = owned.back().get();
    n->name = ZnUniString::CreateFrom(name.data(), static_cast<unsigned>(name.size()), 46, 0);
    // The parent goes in before NextId, which is given just the node and can reach the ancestors
    // whose ids it must skip only through this link.
    n->parent = parent;
    n->id = fs.NextId(n);
    parent->children.Insert(n->name, n);
    return n;
  }

  // Outlives the file system, which walks the tree when it goes.
  std::vector<std::unique_ptr<ZnSMBNFSNode>> owned;
  ZnSMBNFSFileSystem fs;
};

TEST_F(GatewayTree, RootAndIds) {
  ZnSMBNFSNode* root = fs.Root();
  EXPECT_EQ(root->id, 2u);
  EXPECT_EQ(root->parent, root);
  // 040555 is the directory bit 040000 with read and search for everyone and write for no one.
  EXPECT_EQ(root->attributes.mode(), 040555u);
  EXPECT_EQ(root->attributes.fileid(), 2u);
  EXPECT_EQ(root->attributes.fsid(), 4242u);
  EXPECT_EQ(fs.Resolve(Handle(0x11)), root);

  ZnSMBNFSNode* first = Child(root, "first");
  EXPECT_EQ(first->id, 3u);

  // Past 4294967295 the counter goes on at 3, skipping the ids of ancestors.
  ZnSMBNFSNode* a = Child(first, "a");  // 4
  // The counter holds the last id given out, so b gets 0xFFFFFFFF. For c it restarts at 3, which
  // first holds, passes 4, held by a, and stops at 5.
  fs.IdCounter(0xFFFFFFFEu);
  ZnSMBNFSNode* b = Child(a, "b");
  EXPECT_EQ(b->id, 0xFFFFFFFFu);
  ZnSMBNFSNode* c = Child(b, "c");
  EXPECT_EQ(c->id, 5u) << "3 and 4 are held by ancestors";
}

TEST_F(GatewayTree, AttributesOfListedEntries) {
  ZnSMBNFSShareConfig share;
  share.unixperms = 0644;
  share.uid = 1000;
  share.gid = 100;
  share.linkstring = ZnUniString("LK_");
  // The mode bit that shows the SMB hidden attribute: a hidden file with permissions 0644 is
  // listed as 0645.
  share.hidden = 01;
  ZnSMBNFSNode* node = Child(fs.Root(), "f");

  struct Case {
    const char* what;
    bool directory, readonly, hidden;
    uint64_t size;
    const char* name;
    uint32_t type, mode, wireSize, blocks;
  };
  // Read-only takes the write bits 0222 away, so 0644 becomes 0444. Blocks are 512 bytes, rounded
  // up: 10 bytes need 1 and 4294967296 bytes need 8388608. Size and blocks each stop at 4294967295
  // instead of wrapping. A directory reports 512 bytes and 1 block whatever its listed size.
  const std::vector<Case> cases = {
      {"read-only file", false, true, false, 10, "f", 1, 0100444, 10, 1},
      {"hidden bit", false, false, true, 0, "f", 1, 0100645, 0, 0},
      {"empty directory", true, false, false, 0, "d", 2, 040644, 512, 1},
      {"emulated link", false, false, false, 5, "LK_x", 5, 0120644, 5, 1},
      {"4 GiB saturates", false, false, false, 4294967296ull, "f", 1, 0100644, 4294967295u, 8388608},
      {"beyond every field", false, false, false, ~0ull, "f", 1, 0100644, 4294967295u, 4294967295u},
  };
  for (const Case& c : cases) {
    ZnSMBCFileObject object;
    object.attribs.directory(c.directory);
    object.attribs.readonly(c.readonly);
    object.attribs.hidden(c.hidden);
    object.size = c.size;
    object.modtime = ZnTimeVal(1000, 5);
    // The name must be set before the attributes are applied, because the share's link prefix is
    // looked for in it: LK_x turns a plain file into type 5, a symbolic link.
    node->name = ZnUniString(c.name);
    fs.ApplyFileAttributes(node, object, true, share);
    EXPECT_EQ(node->attributes.type(), c.type) << c.what;
    EXPECT_EQ(node->attributes.mode(), c.mode) << c.what;
    EXPECT_EQ(node->attributes.size(), c.wireSize) << c.what;
    EXPECT_EQ(node->attributes.blocks(), c.blocks) << c.what;
    EXPECT_EQ(node->attributes.uid(), 1000u) << c.what;
    EXPECT_EQ(node->attributes.fileid(), node->id) << c.what;
    EXPECT_NE(node->attributesTime, ZnTimeVal()) << c.what;
  }

  // A directory whose server time has no microseconds answers a new one
  // after every refresh.
  ZnSMBCFileObject dir;
  dir.attribs.directory(1);
  dir.modtime = ZnTimeVal(2000, 0);
  std::set<uint32_t> seen;
  uint32_t last = 0;
  // The listed time is the same in all 20 rounds, so the change in microseconds has to come from
  // the refresh itself. NFS clients compare a directory's mtime to decide whether their cached
  // listing still holds.
  for (int i = 0; i < 20; ++i) {
    fs.ApplyFileAttributes(node, dir, false, share);
    const uint32_t micro = node->attributes.mtime().useconds();
    EXPECT_NE(micro, 0u);
    EXPECT_NE(micro, last);
    last = micro;
  }
}

// A child filed under a new name (a change of case) keeps its place in the
// order READDIR pages by, and is found and removed under that name only.
TEST(GatewayChildren, RenamedChildKeepsItsPlace) {
  ZnSMBNFSNode a, b, c;
  a.name = ZnUniString("a");
  b.name = ZnUniString("b");
  c.name = ZnUniString("c");
  ZnSMBNFSChildren children;
  for (ZnSMBNFSNode* n : {&a, &b, &c}) children.Insert(n->name, n);
  // Rename runs while b.name is still the old name, the key b is filed under. The node's own name
  // follows afterwards.
  children.Rename(&b, ZnUniString("B"));
  b.name = ZnUniString("B");
  EXPECT_EQ(children.Find(ZnUniString("B")), &b);
  EXPECT_EQ(children.Find(ZnUniString("b")), nullptr);
  // By byte value B sorts before a, so a list ordered by name would give B, a, c here.
  EXPECT_EQ(children.InOrder(), (std::vector<ZnSMBNFSNode*>{&a, &b, &c}));
  // Remove is given just the node, so b.name must already match the name it is filed under.
  children.Remove(&b);
  EXPECT_EQ(children.Find(ZnUniString("B")), nullptr);
  EXPECT_EQ(children.InOrder(), (std::vector<ZnSMBNFSNode*>{&a, &c}));
}

// READDIR over a directory: every name once, whatever the page size and
// whatever is added between pages.
class GatewayReaddir : public GatewayTree {
 protected:
  struct Page {
    std::vector<std::string> names;
    std::vector<uint32_t> cookies;
    uint32_t eof = 0;
    uint32_t bytes = 0;
  };
  Page Read(ZnSMBNFSNode* dir, uint32_t cookie, uint32_t limit) {
    ZnNFSReaddirres res;
    uint32_t eof = 0;
    // A cookie of 0 starts at the first entry; any other is the cookie of the last entry the
    // caller has seen. The limit counts bytes of the reply, not entries.
    fs.FillContents(nullptr, dir, cookie, limit, res.entries(), eof);
    // Set before HowBig, so that the size is taken from the finished reply.
    res.eof(eof);
    Page page;
    page.eof = eof;
    page.bytes = res.HowBig();
    ZnDListIterator<ZnNFSDirEntry> it(res.entries());
    // The iterator starts before the first entry, so each step moves first and Current() is valid
    // inside the loop.
    while (it++) {
      const ZnByteBuffer b = it.Current()->name().Value().AsEncoding(30, 0);
      page.names.emplace_back(reinterpret_cast<const char*>(b.Data()), b.Length());
      page.cookies.push_back(it.Current()->cookie());
    }
    return page;
  }
};

TEST_F(GatewayReaddir, EmptyDirectoryAndLimits) {
  ZnSMBNFSNode* dir = Child(fs.Root(), "d");
  Page all = Read(dir, 0, 8192);
  EXPECT_EQ(all.names, (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(all.cookies.back(), 1u);
  EXPECT_EQ(all.eof, 1u);

  // Twelve bytes are the reply without entries: status, end of list and eof, 4 each. Nothing fits,
  // and eof stays 0 because entries remain.
  Page none = Read(dir, 0, 12);
  EXPECT_TRUE(none.names.empty());
  EXPECT_EQ(none.eof, 0u);

  // A cookie that belongs to no entry ends the listing, so a client does not ask for it forever.
  Page unknown = Read(dir, 987654, 8192);
  EXPECT_TRUE(unknown.names.empty());
  EXPECT_EQ(unknown.eof, 1u);
  Page end = Read(dir, 1, 8192);
  EXPECT_TRUE(end.names.empty());
  EXPECT_EQ(end.eof, 1u);
}

TEST_F(GatewayReaddir, PagesNeverSkipOrRepeat) {
  ZnSMBNFSNode* root = fs.Root();
  for (int i = 0; i < 300; ++i) Child(root, "user" + std::to_string(i));
  // The root is its own parent: paging through its "." and ".." must go on.
  for (uint32_t limit : {40u, 64u, 500u}) {
    // A multiset keeps repeats, so a name listed twice counts as 2. At limit 40 a page holds one
    // name: 12 bytes are fixed, user299 takes 24 and late40_10 exactly 28.
    std::multiset<std::string> seen;
    uint32_t cookie = 0;
    int added = 0;
    // The bound ends a listing that runs in circles; the counts below then report it.
    for (int pages = 0; pages < 2000; ++pages) {
      Page page = Read(root, cookie, limit);
      // An empty page without eof offers no cookie to go on from, and back() below needs at least
      // one.
      ASSERT_FALSE(page.names.empty() && page.eof == 0) << "stuck at " << cookie;
      seen.insert(page.names.begin(), page.names.end());
      if (page.eof) break;
      cookie = page.cookies.back();
      // A child added now goes behind the current cookie's entry, so this same pass must still
      // list it. The limit is part of the name because all three passes share one root.
      if (pages % 7 == 0) Child(root, "late" + std::to_string(limit) + "_" + std::to_string(added++));
    }
    for (int i = 0; i < 300; ++i) EXPECT_EQ(seen.count("user" + std::to_string(i)), 1u) << limit << " " << i;
    for (int i = 0; i < added; ++i) {
      EXPECT_EQ(seen.count("late" + std::to_string(limit) + "_" + std::to_string(i)), 1u) << limit;
    }
    EXPECT_EQ(seen.count("."), 1u);
    EXPECT_EQ(seen.count(".."), 1u);
  }
}

TEST_F(GatewayReaddir, ReplyFitsTheTransferSize) {
  ZnSMBNFSNode* root = fs.Root();
  // Dropping the leading 1 gives n000 to n499, all of one length. Each entry takes 20 bytes, so
  // 500 need over 10000 and cannot fit in 8192, whatever limit is asked for.
  for (int i = 0; i < 500; ++i) Child(root, "n" + std::to_string(1000 + i).substr(1));
  Page page = Read(root, 0, 100000);
  EXPECT_LE(page.bytes, 8192u);
  EXPECT_EQ(page.eof, 0u);
  EXPECT_GT(page.names.size(), 100u);
}

TEST_F(GatewayReaddir, NamesTheEncodingCannotWriteAreLeftOut) {
  ZnSMBNFSNode* dir = Child(fs.Root(), "d");
  // If only the unwritable characters were dropped, the third and fourth names would both read
  // x.txt and a client could not tell them apart.
  for (const char* name :
       {"caf\u00e9 \u00fc.txt", "\u65e5\u672c \u2713.txt", "\u65e5\u672cx.txt", "\u2713x.txt", "plain"}) {
    Child(dir, name);
  }
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // ISO 8859-1, the built-in default: never " .txt" or "x.txt" twice.
  Page latin = Read(dir, 0, 8192);
  EXPECT_EQ(sorted(latin.names), sorted({".", "..", "caf\xe9 \xfc.txt", "plain"}));
  EXPECT_EQ(latin.eof, 1u);
  // A page that stops early still ends on a listed entry.
  Page first = Read(dir, 0, 12 + 2 * 20);
  ASSERT_EQ(first.names.size(), 2u);
  std::vector<std::string> rest = first.names;
  for (uint32_t cookie = first.cookies.back(), pages = 0; pages < 10; ++pages) {
    // Room for one entry: the longest Latin name, 10 bytes, takes 28. The page after it must pass
    // over the left-out names and still list something or report eof.
    Page page = Read(dir, cookie, 12 + 32);
    rest.insert(rest.end(), page.names.begin(), page.names.end());
    if (page.eof) break;
    ASSERT_FALSE(page.names.empty());
    cookie = page.cookies.back();
  }
  EXPECT_EQ(sorted(rest), sorted(latin.names));

  // The nodes are unchanged; the encoding is applied when a page is filled, so the next read lists
  // all five names.
  fs.NameEncoding(46);
  Page utf8 = Read(dir, 0, 8192);
  EXPECT_EQ(sorted(utf8.names), sorted({".", "..", "caf\u00e9 \u00fc.txt", "\u65e5\u672c \u2713.txt",
                                        "\u65e5\u672cx.txt", "\u2713x.txt", "plain"}));
}

}  // namespace
}  // namespace nodetree_test
