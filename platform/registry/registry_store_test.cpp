// Tests of the on-disk registry store: record format, name encoding and
// folding, and the file-system effects of key and value operations.
#include "platform/registry/registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velcvx::platform::registry {
namespace {

namespace fs = std::filesystem;

// Copies the characters without a terminator, so bytesOf("data") gives four bytes and the size of
// a value's data equals the length of the text.
std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RegistryRecord, Crc32MatchesTheStandardCheckValue) {
  // The check value of CRC-32/ISO-HDLC (zlib's crc32) for "123456789".
  EXPECT_EQ(crc32(bytesOf("123456789")), 0xCBF43926u);
  // Empty input gives back the default previous value of 0, so a chained checksum can start from
  // nothing.
  EXPECT_EQ(crc32({}), 0u);
}

TEST(RegistryRecord, LayoutIsHeaderNameDataChecksum) {
  // Three bytes is an odd length on purpose of the layout check: the checksum then starts at
  // offset 20 + 4 + 3 = 27, which shows that no padding is put before it.
  const std::vector<std::uint8_t> data = {0xAA, 0xBB, 0xCC};
  const std::vector<std::uint8_t> rec = encodeRecord(kRecordValue, 4, u"Ab", data);
  const std::vector<std::uint8_t> expectedStart = {
      'V', 'C', 'X', 'R', 1, 0, 1, 0,  // magic, version 1, kind 1 (value)
      4, 0, 0, 0,                      // type
      2, 0, 0, 0,                      // name units
      3, 0, 0, 0,                      // data bytes
      'A', 0, 'b', 0,                  // name, UTF-16LE
      0xAA, 0xBB, 0xCC};
  // The four extra bytes are the checksum, so the record is 27 + 4 = 31 bytes, the same as 24 + 2n
  // + d with n = 2 and d = 3.
  ASSERT_EQ(rec.size(), expectedStart.size() + 4);
  EXPECT_TRUE(std::equal(expectedStart.begin(), expectedStart.end(), rec.begin()));
  const std::uint32_t crc = crc32(expectedStart);
  // The low byte of the checksum comes first, at offset 27, and the high byte last, at offset 30.
  // This pins the little-endian order, which a round trip through encodeRecord and decodeRecord
  // alone would not show.
  EXPECT_EQ(rec[27], crc & 0xFF);
  EXPECT_EQ(rec[30], crc >> 24);

  ValueData back;
  ASSERT_EQ(decodeRecord(rec, kRecordValue, back), StoreStatus::ok);
  EXPECT_EQ(back.name, u"Ab");
  EXPECT_EQ(back.type, 4u);
  EXPECT_EQ(back.bytes, data);
}

TEST(RegistryRecord, EveryTruncationAndEveryFlippedByteIsCorrupt) {
  std::vector<std::uint8_t> data(40);
  // The cast wraps modulo 256: the last byte is 39 * 7 = 273, stored as 17. As 7 is odd, the 40
  // bytes all differ.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const std::vector<std::uint8_t> rec = encodeRecord(kRecordValue, 3, u"Name", data);
  ValueData out;
  // The record is 24 + 2 * 4 + 40 = 72 bytes long, so the lengths tried run from 0, an empty file,
  // to 71, where one checksum byte is missing.
  for (std::size_t len = 0; len < rec.size(); ++len) {
    SCOPED_TRACE(len);
    EXPECT_EQ(decodeRecord(std::span(rec).first(len), kRecordValue, out), StoreStatus::corrupt);
  }
  // One surplus byte must fail too: the lengths in the header still add up to 72 while the file
  // now has 73 bytes.
  std::vector<std::uint8_t> longer = rec;
  longer.push_back(0);
  EXPECT_EQ(decodeRecord(longer, kRecordValue, out), StoreStatus::corrupt);
  for (std::size_t i = 0; i < rec.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::uint8_t> bad = rec;
    // Flips a single bit. In the low byte of the name length it turns 4 into 20, so the size no
    // longer fits; in the type or the data the header stays plausible and the checksum is what
    // gives the damage away.
    bad[i] ^= 0x10;
    EXPECT_EQ(decodeRecord(bad, kRecordValue, out), StoreStatus::corrupt);
  }
  // A key-name record is not a value.
  EXPECT_EQ(decodeRecord(rec, kRecordKeyName, out), StoreStatus::corrupt);
}

// ---- names ----

struct EncodeCase {
  // The name as a caller passes it, not folded.
  std::u16string name;
  // The expected encoding, also fed to decodeName for the way back.
  std::string encoded;
};

TEST(RegistryNames, EncodingFoldsThenEscapesEverythingOutsideTheSafeSet) {
  // The dot names matter because "." and ".." are directory entries of the file system itself. The
  // percent sign is escaped as well, so the name "%41" becomes "%2541" and cannot be mistaken for
  // an encoded "A". The name with a NUL inside is built with an explicit length, as the literal
  // alone would end at the NUL.
  const EncodeCase cases[] = {
      {u"Software", "SOFTWARE"},
      {u"ClarivoxEnabled", "CLARIVOXENABLED"},
      {u"{01234567-89ab-CDEF-0123-456789ABCDEF}", "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
      {u"", ""},
      {u".", "%2E"},
      {u"..", "%2E%2E"},
      {u".name", "%2ENAME"},
      {u"a/b", "A%2FB"},
      {u"a\\b", "A%5CB"},
      {std::u16string(u"a\0b", 3), "A%00B"},
      {u"\x01\x1F\x7F", "%01%1F%7F"},
      {u"=x", "%3DX"},
      {u"%41", "%2541"},
      {u"~", "%7E"},
      {u"a b", "A%20B"},
      {u"\u00e9t\u00e9", "%C3%89T%C3%89"},         // é folds to É (U+00C9)
      {u"\xD800", "%ED%A0%80"},                    // a lone surrogate
      {u"\xD83D\xDE00", "%F0%9F%98%80"},           // a pair: one code point
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(encodeName(c.name), c.encoded);
    const auto decoded = decodeName(c.encoded);
    ASSERT_TRUE(decoded.has_value());
    // Decoding gives back the folded name and not the original: "Software" returns as "SOFTWARE".
    // The first spelling therefore has to be kept in a record inside the entry.
    EXPECT_EQ(*decoded, foldName(c.name));
  }
}

TEST(RegistryNames, LongNamesAreCutAndHashedWithinFileNameLimits) {
  const std::u16string a300(300, u'a');
  // Differs from a300 in the last unit alone, far behind the 120 bytes that are kept, so the two
  // encodings share their prefix and the hash has to tell them apart.
  const std::u16string b300 = std::u16string(299, u'a') + u"b";
  const std::u16string dots(300, u'.');
  // Sits exactly on the limit: 180 safe units encode to 180 bytes, which still counts as plain and
  // is not cut.
  const std::u16string exactlyPlain(kMaxPlainEncodedBytes, u'x');
  for (const std::u16string* name : {&a300, &b300, &dots}) {
    const std::string e = encodeName(*name);
    // A cut name has 120 + 1 + 16 = 137 bytes, or 138 with the prefix, well below the 255 bytes
    // that common file systems allow for one entry.
    EXPECT_LE(e.size() + 1, 255u);  // "=" prefix of a value file included
    // A tilde inside a name is escaped as %7E, so a bare one marks a hashed encoding, which
    // decodeName must refuse because the rest of the name is gone.
    EXPECT_NE(e.find('~'), std::string::npos);
    EXPECT_FALSE(decodeName(e).has_value());
  }
  // The hash is taken over the folded name; hashing the caller's spelling would give one long name
  // a separate entry for each mix of cases.
  EXPECT_EQ(encodeName(a300), encodeName(std::u16string(300, u'A')));
  EXPECT_NE(encodeName(a300), encodeName(b300));
  // 300 dots encode to 900 bytes of "%2E": the cut keeps whole escapes.
  const std::string d = encodeName(dots);
  // Each escape takes 3 bytes and the prefix of 120 holds exactly 40 of them. A prefix length that
  // is not a multiple of 3 would split an escape here.
  EXPECT_EQ(d.substr(0, d.find('~')).size() % 3, 0u);
  EXPECT_EQ(encodeName(exactlyPlain).size(), kMaxPlainEncodedBytes);
}

TEST(RegistryNames, FoldingCoversTheDocumentedAlphabets) {
  // A fixed offset is not enough for these letters. Most Latin-1 pairs lie 0x20 apart, but U+00FF
  // folds to U+0178, outside Latin-1. In Latin Extended-A the lower-case letter is odd in some
  // runs (U+0101) and even in others (U+0142).
  const std::pair<std::u16string, std::u16string> same[] = {
      {u"abcxyz", u"ABCXYZ"},
      {u"\u00e0\u00fe", u"\u00c0\u00de"},  // Latin-1
      {u"\u00ff", u"\u0178"},              // ÿ / Ÿ
      {u"\u0101\u0142\u017e", u"\u0100\u0141\u017d"},  // ā ł ž: both parities of Latin Extended-A
      {u"\u03c3\u03c2", u"\u03a3\u03a3"},  // σ and final ς both fold to Σ
      {u"\u0434\u0451", u"\u0414\u0401"},  // Cyrillic д, ё
  };
  for (const auto& [a, b] : same) {
    SCOPED_TRACE(std::string(b.begin(), b.end()));
    EXPECT_EQ(foldName(a), foldName(b));
  }
  // The division and multiplication signs lie among the Latin-1 letters and are 0x20 apart just
  // like them, so folding the whole range by that offset would merge two distinct names.
  const std::pair<std::u16string, std::u16string> different[] = {
      {u"a", u"b"},
      {u"\u00f7", u"\u00d7"},  // ÷ and × are not letters
      {u"\u0131", u"I"},        // dotless i stays itself
  };
  for (const auto& [a, b] : different) EXPECT_NE(foldName(a), foldName(b));
}

TEST(RegistryNames, KeyPathsSplitOnBackslashAndRefuseEmptyOrLongComponents) {
  std::vector<std::u16string_view> parts;
  // An empty path is valid and has no components, rather than one empty component. Opening an
  // empty path as the key itself depends on this difference.
  EXPECT_EQ(splitKeyPath(u"", parts), StoreStatus::ok);
  EXPECT_TRUE(parts.empty());
  // The slash is an ordinary character of a key name here; it reaches the disk as %2F and does not
  // separate components.
  ASSERT_EQ(splitKeyPath(u"A\\b/c\\D", parts), StoreStatus::ok);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1], u"b/c");
  // A leading, trailing, doubled or lone backslash each leaves at least one empty component, and
  // an empty name would stand for the key itself.
  for (const std::u16string bad : {u"\\a", u"a\\", u"a\\\\b", u"\\"}) {
    EXPECT_EQ(splitKeyPath(bad, parts), StoreStatus::invalidArgument);
  }
  EXPECT_EQ(splitKeyPath(std::u16string(kMaxKeyNameUnits, u'k'), parts), StoreStatus::ok);
  EXPECT_EQ(splitKeyPath(std::u16string(kMaxKeyNameUnits + 1, u'k'), parts),
            StoreStatus::invalidArgument);
}

// ---- the store on disk ----

class RegistryStoreOnDisk : public ::testing::Test {
 protected:
  // Each test gets a store of its own in a new directory, so tests neither see each other's keys
  // nor touch the user's store. A fatal failure here makes the test framework skip the test body.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velcvx-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // This directory does not exist yet: openHive has to create both the root and the hive.
    root_ = base_ / "registry";
    ASSERT_EQ(KeyDir::openHive(root_.string(), Hive::localMachine, hklm_), StoreStatus::ok);
  }
  void TearDown() override {
    // With an error code the removal reports failure without throwing. The hive is still open at
    // this point, as the fixture's members are destroyed after TearDown, and POSIX lets an open
    // directory be removed.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Lets a test look at, or damage, the hive's files behind the store's back.
  fs::path hivePath() const { return root_ / "HKEY_LOCAL_MACHINE"; }

  fs::path base_;
  fs::path root_;
  KeyDir hklm_;
};

TEST_F(RegistryStoreOnDisk, LayoutIsTheDocumentedOne) {
  KeyDir key;
  bool created = false;
  // One call makes both levels; the flag speaks for the last component.
  ASSERT_EQ(hklm_.createSubkey(u"Software\\Velmora", key, created), StoreStatus::ok);
  EXPECT_TRUE(created);
  const std::vector<std::uint8_t> one = {1, 0, 0, 0};
  ASSERT_EQ(key.writeValue(u"Enabled", 4, one), StoreStatus::ok);
  // The empty name is the default value and is stored in the file that is just the prefix. The
  // store keeps the type and bytes as given and does not check that they suit each other.
  ASSERT_EQ(key.writeValue(u"", 1, one), StoreStatus::ok);

  const fs::path dir = hivePath() / "SOFTWARE" / "VELMORA";
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_regular_file(dir / ".name"));
  EXPECT_TRUE(fs::is_regular_file(dir / "=ENABLED"));
  EXPECT_TRUE(fs::is_regular_file(dir / "="));
  // The name has 7 units and the data 4 bytes, so the file has 24 + 14 + 4 = 42 bytes.
  EXPECT_EQ(fs::file_size(dir / "=ENABLED"), 24u + 2 * 7 + 4);
  // Nothing else: no temporary file is left after a write.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 3u);
  EXPECT_EQ(key.storedName(), u"Velmora");
}

TEST_F(RegistryStoreOnDisk, StaleTemporaryAndDoomedEntriesAreInvisible) {
  KeyDir key;
  bool created = false;
  ASSERT_EQ(hklm_.createSubkey(u"K", key, created), StoreStatus::ok);
  // What a crash can leave behind: a half-written value, a half-made key,
  // a key whose deletion was interrupted.
  const fs::path dir = hivePath() / "K";
  // No value is written after these entries are planted, so the listings must skip them by their
  // leading dot and cannot count on an earlier cleanup.
  std::ofstream(dir / ".tmpv-1-0") << "partial";
  fs::create_directory(dir / ".tmpk-1-1");
  fs::create_directory(dir / ".del-1-2");
  std::vector<std::u16string> subkeys;
  std::vector<std::string> values;
  ASSERT_EQ(key.listSubkeys(subkeys), StoreStatus::ok);
  ASSERT_EQ(key.listValueEntries(values), StoreStatus::ok);
  EXPECT_TRUE(subkeys.empty());
  EXPECT_TRUE(values.empty());
  // The key is still deletable as a key without subkeys.
  EXPECT_EQ(hklm_.deleteSubkey(u"K"), StoreStatus::ok);
  // The leftovers inside must go as well, since a directory that still holds entries cannot be
  // removed.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(RegistryStoreOnDisk, AKeyWithoutANameRecordIsListedByItsDecodedName) {
  // Made without the store, so there is no name record and the listing falls back on decoding the
  // folder name. The original case is lost, which is why the name comes back in capitals.
  fs::create_directory(hivePath() / "HANDMADE%2EKEY");
  std::vector<std::u16string> subkeys;
  ASSERT_EQ(hklm_.listSubkeys(subkeys), StoreStatus::ok);
  ASSERT_EQ(subkeys.size(), 1u);
  EXPECT_EQ(subkeys[0], u"HANDMADE.KEY");
  KeyDir k;
  EXPECT_EQ(hklm_.openSubkey(u"handmade.key", k), StoreStatus::ok);
}

TEST_F(RegistryStoreOnDisk, AnOpenKeyNoticesItsDeletionEvenIfRecreated) {
  KeyDir key;
  bool created = false;
  ASSERT_EQ(hklm_.createSubkey(u"Gone", key, created), StoreStatus::ok);
  ASSERT_EQ(hklm_.deleteSubkey(u"GONE"), StoreStatus::ok);
  KeyDir again;
  ASSERT_EQ(hklm_.createSubkey(u"Gone", again, created), StoreStatus::ok);
  EXPECT_TRUE(created);
  // The handle holds the old directory, which has no links left, and not its path. The new key has
  // the same path but is another directory, so the old handle must not start to refer to it.
  EXPECT_TRUE(key.isDeleted());
  EXPECT_FALSE(again.isDeleted());
  const std::vector<std::uint8_t> one = {1};
  ValueData v;
  EXPECT_EQ(key.writeValue(u"x", 3, one), StoreStatus::keyDeleted);
  EXPECT_EQ(key.readValue(u"x", v), StoreStatus::keyDeleted);
  KeyDir sub;
  EXPECT_EQ(key.createSubkey(u"s", sub, created), StoreStatus::keyDeleted);
  // Nothing was written into the new key of the same name.
  std::vector<std::string> values;
  ASSERT_EQ(again.listValueEntries(values), StoreStatus::ok);
  EXPECT_TRUE(values.empty());
}

TEST_F(RegistryStoreOnDisk, NulUnitsInsideNamesAreEncodedNotTruncated) {
  const std::u16string withNul(u"a\0b", 3);
  KeyDir key;
  bool created = false;
  ASSERT_EQ(hklm_.createSubkey(withNul, key, created), StoreStatus::ok);
  ASSERT_EQ(key.writeValue(withNul, 1, bytesOf("x")), StoreStatus::ok);
  KeyDir plain;
  // Had the name been cut at the NUL, the key would have been stored as "A" and this open would
  // succeed.
  EXPECT_EQ(hklm_.openSubkey(u"a", plain), StoreStatus::notFound);
  ValueData v;
  ASSERT_EQ(key.readValue(withNul, v), StoreStatus::ok);
  EXPECT_EQ(v.name, withNul);
  EXPECT_TRUE(fs::is_directory(hivePath() / "A%00B"));
}

TEST_F(RegistryStoreOnDisk, HiveComesBackUnderTheSameRoot) {
  KeyDir key;
  bool created = false;
  ASSERT_EQ(hklm_.createSubkey(u"Persist", key, created), StoreStatus::ok);
  ASSERT_EQ(key.writeValue(u"V", 3, bytesOf("data")), StoreStatus::ok);
  // Both handles are replaced by empty ones, so what is read below has to come from the disk
  // through a newly opened hive.
  key = KeyDir();
  hklm_ = KeyDir();

  KeyDir hive;
  ASSERT_EQ(KeyDir::openHive(root_.string(), Hive::localMachine, hive), StoreStatus::ok);
  ASSERT_EQ(hive.openSubkey(u"persist", key), StoreStatus::ok);
  ValueData v;
  ASSERT_EQ(key.readValue(u"v", v), StoreStatus::ok);
  EXPECT_EQ(v.bytes, bytesOf("data"));
  EXPECT_EQ(v.name, u"V");
  // Another hive is another tree.
  KeyDir hkcr;
  ASSERT_EQ(KeyDir::openHive(root_.string(), Hive::classesRoot, hkcr), StoreStatus::ok);
  EXPECT_EQ(hkcr.openSubkey(u"Persist", key), StoreStatus::notFound);
}

TEST(RegistryRoot, EnvironmentChoosesTheRoot) {
  struct Case {
    // In these three fields a null pointer means the variable is unset, while an empty string
    // means it is set but empty.
    const char* root;
    const char* xdg;
    const char* home;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/reg", "/x", "/h", "/srv/reg"},
      {nullptr, "/x", "/h", "/x/velcvx/registry"},
      {"", "/x", "/h", "/x/velcvx/registry"},
      {nullptr, "relative", "/h", "/h/.local/share/velcvx/registry"},
      {nullptr, nullptr, "/h", "/h/.local/share/velcvx/registry"},
  };
  // The value is copied because a later setenv may invalidate the pointer from getenv. An empty
  // optional records that the variable was unset, so that restore can unset it again.
  const auto save = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  const auto set = [](const char* name, const char* v) {
    if (v) {
      ::setenv(name, v, 1);
    } else {
      ::unsetenv(name);
    }
  };
  const auto savedRoot = save("VELCVX_REGISTRY_ROOT");
  const auto savedXdg = save("XDG_DATA_HOME");
  const auto savedHome = save("HOME");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    set("VELCVX_REGISTRY_ROOT", c.root);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    // A failed EXPECT lets the test go on. A fatal assertion would return before the restore calls
    // below and leave the changed environment to later tests in the same process.
    EXPECT_EQ(storeRoot(), c.expected);
  }
  restore("VELCVX_REGISTRY_ROOT", savedRoot);
  restore("XDG_DATA_HOME", savedXdg);
  restore("HOME", savedHome);
}

// ---- damage on disk ----

void writeFile(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the caller lets the store read it. An existing file is replaced.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

bool anyReportNames(const std::vector<std::string>& reports, const std::string& fragment) {
  for (const std::string& r : reports) {
    if (r.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// A key folder whose name (and ".name" record) does not give a valid,
// non-empty, canonical key name is skipped and reported, never followed: an
// empty name re-opened the same key, and `cvx reg export` recursed until its
// stack ran out. A folder the decoding can name goes by that name.
TEST_F(RegistryStoreOnDisk, DamagedKeyFoldersAreSkippedAndReported) {
  struct Case {
    const char* what;
    const char* folder;
    // No value means no record file is written; an empty string means a valid record that holds an
    // empty name.
    std::optional<std::u16string> record;  // the ".name" record's name, if any
    std::optional<std::u16string> listedAs;  // nullopt: skipped
  };
  // A folder name is canonical when encoding its decoded name gives the same text. "%41B" decodes
  // to "AB", which encodes as "AB", so opening that name would look for another folder. The same
  // holds for "lower" and "LOWER". Where the folder name is good but the record is empty or names
  // another key, the folder name wins.
  const Case kCases[] = {
      {"a NUL first, no record", "%00X", std::nullopt, std::nullopt},
      {"an empty record", "FOLDER", u"", u"FOLDER"},
      {"an empty record on a NUL name", "%00", u"", std::nullopt},
      {"lower case (not canonical), no record", "lower", std::nullopt, std::nullopt},
      {"an escape of a safe byte (not canonical)", "%41B", std::nullopt, std::nullopt},
      {"a cut escape", "AB%4", std::nullopt, std::nullopt},
      {"a backslash", "A%5CB", std::nullopt, std::nullopt},
      {"a hashed name without its record", "A~0123456789abcdef", std::nullopt, std::nullopt},
      {"a record naming another key", "GOOD", u"Other", u"GOOD"},
      {"a good key", "FINE", u"Fine", u"Fine"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    KeyDir parent;
    bool created = false;
    ASSERT_EQ(hklm_.createSubkey(u"Parent", parent, created), StoreStatus::ok);
    const fs::path folder = hivePath() / "PARENT" / c.folder;
    fs::create_directory(folder);
    if (c.record) writeFile(folder / ".name", encodeRecord(kRecordKeyName, 0, *c.record, {}));
    // The reports are collected for the whole process, so older ones are dropped here to leave
    // those of the listing below.
    takeDamageReports();
    std::vector<std::u16string> names;
    ASSERT_EQ(parent.listSubkeys(names), StoreStatus::ok);
    const std::vector<std::string> reports = takeDamageReports();
    if (c.listedAs) {
      EXPECT_EQ(names, std::vector<std::u16string>{*c.listedAs});
      KeyDir child;
      EXPECT_EQ(parent.openSubkey(*c.listedAs, child), StoreStatus::ok);
    } else {
      EXPECT_TRUE(names.empty());
    }
    // A record that disagrees with its folder is reported even though the key is listed: an empty
    // record in "FOLDER" counts, while "Fine" in "FINE" does not, as the listing gives the
    // record's own spelling.
    const bool mismatch = c.record && c.listedAs && *c.record != *c.listedAs;
    EXPECT_EQ(anyReportNames(reports, c.folder), !c.listedAs || mismatch) << testing::PrintToString(reports);
    // This must remove skipped folders too. Otherwise the next round would open the same parent
    // and find the damage of the round before.
    ASSERT_EQ(hklm_.deleteTree(u"Parent"), StoreStatus::ok);  // the damage goes with its key
  }
}

// A record whose stored name is not the one its file name encodes goes by
// the file's name everywhere (listing, reading by either name is the same
// entry), and is reported. It was listed as "QlarivoxEnabled" while a query
// of that name found nothing.
TEST_F(RegistryStoreOnDisk, ARecordNamedUnlikeItsFileGoesByTheFileName) {
  KeyDir key;
  bool created = false;
  ASSERT_EQ(hklm_.createSubkey(u"Settings", key, created), StoreStatus::ok);
  const std::vector<std::uint8_t> one = {1, 0, 0, 0};
  // Written straight to disk, since writeValue derives the file name from the name it stores and
  // could not produce this pair.
  writeFile(hivePath() / "SETTINGS" / "=CLARIVOXENABLED", encodeRecord(kRecordValue, 4, u"QlarivoxEnabled", one));
  takeDamageReports();
  std::vector<std::string> entries;
  ASSERT_EQ(key.listValueEntries(entries), StoreStatus::ok);
  ASSERT_EQ(entries, std::vector<std::string>{"=CLARIVOXENABLED"});
  ValueData listed;
  ASSERT_EQ(key.readValueEntry(entries[0], listed), StoreStatus::ok);
  EXPECT_EQ(listed.name, u"CLARIVOXENABLED");
  ValueData queried;
  ASSERT_EQ(key.readValue(u"ClarivoxEnabled", queried), StoreStatus::ok);
  EXPECT_EQ(queried.name, u"CLARIVOXENABLED");
  EXPECT_EQ(queried.bytes, one);
  ValueInfo info;
  ASSERT_EQ(key.readValueInfo(u"clarivoxenabled", info), StoreStatus::ok);
  EXPECT_EQ(info.name, u"CLARIVOXENABLED");
  ValueData other;
  // Lookup goes by file name: this name encodes to "=QLARIVOXENABLED", which does not exist, and
  // the spelling inside another file does not count.
  EXPECT_EQ(key.readValue(u"QlarivoxEnabled", other), StoreStatus::notFound);
  EXPECT_TRUE(anyReportNames(takeDamageReports(), "QlarivoxEnabled"));
}

// Temporaries left by killed writers go on the next write in their key once
// they are older than any live writer's; fresh ones (a writer at work) stay.
TEST_F(RegistryStoreOnDisk, StaleTemporariesGoOnTheNextWrite) {
  KeyDir key;
  bool created = false;
  ASSERT_EQ(hklm_.createSubkey(u"Busy", key, created), StoreStatus::ok);
  const fs::path dir = hivePath() / "BUSY";
  const auto age = [](const fs::path& p, int seconds) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  };
  writeFile(dir / ".tmpv-4242-1", std::vector<std::uint8_t>(1000, 7));
  // An hour is past the ten-minute limit, so the file goes even if some running process happens to
  // have the id 4242.
  age(dir / ".tmpv-4242-1", 3600);
  // A live writer's: this process's own.
  const std::string live = ".tmpv-" + std::to_string(::getpid()) + "-2";
  writeFile(dir / live, std::vector<std::uint8_t>(1000, 7));
  fs::create_directory(dir / ".tmpk-4242-3");
  writeFile(dir / ".tmpk-4242-3" / ".name", encodeRecord(kRecordKeyName, 0, u"Half", {}));
  // The age is set after the record is written, because creating an entry in a directory renews
  // the directory's modification time.
  age(dir / ".tmpk-4242-3", 3600);
  writeFile(dir / ".other", {1});  // not a temporary of ours
  age(dir / ".other", 3600);
  // This write is what triggers the cleanup in the key's directory.
  ASSERT_EQ(key.writeValue(u"V", 4, std::vector<std::uint8_t>{1, 0, 0, 0}), StoreStatus::ok);
  EXPECT_FALSE(fs::exists(dir / ".tmpv-4242-1"));
  EXPECT_FALSE(fs::exists(dir / ".tmpk-4242-3"));
  EXPECT_TRUE(fs::exists(dir / live));
  EXPECT_TRUE(fs::exists(dir / ".other"));
}

// Removing a subtree walks at most kMaxKeyDepth levels: a deeper tree fails
// cleanly instead of recursing without bound.
TEST_F(RegistryStoreOnDisk, SubtreeRemovalIsBoundedInDepth) {
  fs::path deep = hivePath() / "DEEP";
  // The loop runs 515 times, from 0 to 514, so the tree reaches 515 levels below its top key, past
  // the limit of 512. It is made through the file system because createSubkey refuses such a
  // depth.
  for (int i = 0; i <= kMaxKeyDepth + 2; ++i) deep /= "D";
  fs::create_directories(deep);
  EXPECT_EQ(hklm_.deleteTree(u"Deep"), StoreStatus::ioError);
  fs::path shallow = hivePath() / "SHALLOW";
  // A hundred levels stay well within the limit, so the same kind of tree, without any name
  // records, must be removed completely.
  for (int i = 0; i < 100; ++i) shallow /= "D";
  fs::create_directories(shallow);
  EXPECT_EQ(hklm_.deleteTree(u"Shallow"), StoreStatus::ok);
  EXPECT_FALSE(fs::exists(hivePath() / "SHALLOW"));
}

}  // namespace
}  // namespace velcvx::platform::registry
