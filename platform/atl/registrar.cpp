/*
 * Turns registrar script text into a tree of keys and values, then writes that tree to the
 * registry or removes it. Lexer yields tokens with replacements already made, Parser looks one
 * token ahead and builds RootNode trees, and registerKeys and unregisterKeys walk them
 * recursively. Syntax errors travel as ScriptError and stop at parse; registry errors travel as
 * Win32 codes and become an HRESULT in runRegistrarScript. Execution starts only after parse has
 * accepted the whole text. Built-in scripts are kept apart, in a linked list that
 * findRegistryResource searches.
 */
#include "platform/atl/registrar.h"

#include <cstdint>
#include <new>

#include "platform/atl/reg_key.h"

namespace ATL {
namespace {

using velcvx::platform::toUtf8;
using velcvx::platform::WString;
using velcvx::platform::WStringView;

// Bounds the recursion of the parser, and with it that of registerKeys and unregisterKeys, which
// recurse once per level of the parsed tree. The body of a root counts as depth 1, so a key on
// level 64 may exist but may not open a brace of its own.
constexpr int kMaxDepth = 64;

// ---------------------------------------------------------------------------
// Parsed form.

enum class KeyFlag { None, NoRemove, ForceRemove, Delete };

// The data is kept as the raw bytes that SetValue writes, so a REG_SZ includes its terminator and
// execution needs no conversion by type.
struct ValueNode {
  WString name;  // empty: the key's default value
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct KeyNode {
  WString name;
  KeyFlag flag = KeyFlag::None;
  std::vector<ValueNode> values;  // the default value, if given, comes first
  std::vector<KeyNode> subkeys;
};

// `root` is one of the predefined keys from rootFromName. Nothing here owns it, so it must not end
// up in a CRegKey that closes it.
struct RootNode {
  HKEY root;
  std::vector<KeyNode> keys;
};

// Thrown only inside this file, caught by the entry points.
struct ScriptError {
  std::string message;
};

// Leaves the parser from any depth by throwing; parse turns the exception into an error code and
// message.
[[noreturn]] void fail(int line, const std::string& what) {
  throw ScriptError{"line " + std::to_string(line) + ": " + what};
}

// ---------------------------------------------------------------------------
// Lexer.

enum class TokenKind { Word, Quoted, OpenBrace, CloseBrace, Equals, End };

// `text` is filled for Word and Quoted tokens, after quote and % handling; the other kinds leave
// it empty. `line` is where the token starts, which matters for quoted text that spans lines.
struct Token {
  TokenKind kind;
  WString text;
  int line;
};

bool isSpace(WCHAR c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Keeps a view of the script and a reference to the map, not copies, so both must outlive the
// lexer.
class Lexer {
 public:
  Lexer(WStringView text, const ReplacementMap& replacements)
      : text_(text), replacements_(replacements) {}

  Token next() {
    skipSpaceAndComments();
    if (pos_ >= text_.size()) return {TokenKind::End, {}, line_};
    const WCHAR c = text_[pos_];
    if (c == u'=') {
      ++pos_;
      return {TokenKind::Equals, {}, line_};
    }
    // A brace directly followed by other text belongs to a word: in `{%CLSID%}` the first brace is
    // followed by '%', so word() takes the whole name, while in `{}` both braces are structural.
    if ((c == u'{' || c == u'}') && standsAlone(pos_ + 1)) {
      ++pos_;
      return {c == u'{' ? TokenKind::OpenBrace : TokenKind::CloseBrace, {}, line_};
    }
    if (c == u'\'') return quoted();
    // No space, '=', quote or comment can be at pos_ here, so word() takes at least one character
    // and the lexer cannot stall.
    return word();
  }

 private:
  // A brace is structural when white space, the end, another brace or '='
  // follows it.
  bool standsAlone(size_t after) const {
    if (after >= text_.size()) return true;
    const WCHAR c = text_[after];
    return isSpace(c) || c == u'{' || c == u'}' || c == u'=';
  }

  bool commentAt(size_t p) const {
    return p + 1 < text_.size() && text_[p] == u'/' && text_[p + 1] == u'/';
  }

  // Line breaks outside quotes are counted here alone. The comment loop stops in front of the line
  // break instead of consuming it, so that the next pass counts it.
  void skipSpaceAndComments() {
    while (pos_ < text_.size()) {
      const WCHAR c = text_[pos_];
      if (c == u'\n') {
        ++line_;
        ++pos_;
      } else if (isSpace(c)) {
        ++pos_;
      } else if (commentAt(pos_)) {
        while (pos_ < text_.size() && text_[pos_] != u'\n') ++pos_;
      } else {
        break;
      }
    }
  }

  Token quoted() {
    const int startLine = line_;
    ++pos_;  // opening quote
    WString raw;
    for (;;) {
      if (pos_ >= text_.size()) fail(startLine, "quoted text is not closed");
      const WCHAR c = text_[pos_++];
      if (c == u'\'') {
        // A doubled quote stands for one quote and does not end the text: 'it''s' becomes it's. A
        // quote at the very end of the script has no successor and closes the text.
        if (pos_ < text_.size() && text_[pos_] == u'\'') {
          raw.push_back(u'\'');
          ++pos_;
          continue;
        }
        break;
      }
      if (c == u'\n') ++line_;
      raw.push_back(c);
    }
    // Replacement comes after the quotes are resolved, so a quote inside a replacement value is
    // plain text and needs no doubling.
    return {TokenKind::Quoted, substitute(raw, startLine), startLine};
  }

  Token word() {
    WString raw;
    while (pos_ < text_.size()) {
      const WCHAR c = text_[pos_];
      // Braces do not end a word, so `Foo}` is one word and a closing brace needs white space
      // before it.
      if (isSpace(c) || c == u'=' || c == u'\'' || commentAt(pos_)) break;
      raw.push_back(c);
      ++pos_;
    }
    return {TokenKind::Word, substitute(raw, line_), line_};
  }

  // Copies `raw` and swaps each %NAME% for its value. The value goes straight to `out` and is not
  // scanned again, so a '%' inside it stays as it is. For `100%% sure` the two signs enclose an
  // empty name and yield one '%'.
  WString substitute(const WString& raw, int line) const {
    WString out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != u'%') {
        out.push_back(raw[i]);
        continue;
      }
      const size_t close = raw.find(u'%', i + 1);
      if (close == WString::npos) fail(line, "'%' without a closing '%'");
      const WStringView name(raw.data() + i + 1, close - i - 1);
      if (name.empty()) {
        out.push_back(u'%');  // %% is a percent sign
      } else {
        const WString* value = lookup(name);
        if (value == nullptr) fail(line, "unknown replacement %" + toUtf8(name) + "%");
        out += *value;
      }
      // The loop increment then steps past the closing '%', so it cannot open another name.
      i = close;
    }
    return out;
  }

  // Searches in map order, so the first of several entries with the same name wins. The pointer
  // refers into the caller's map.
  const WString* lookup(WStringView name) const {
    for (const auto& [key, value] : replacements_) {
      if (velcvx::platform::wideEqualNoCase(key, name)) return &value;
    }
    return nullptr;
  }

  WStringView text_;
  const ReplacementMap& replacements_;
  size_t pos_ = 0;
  int line_ = 1;
};

// ---------------------------------------------------------------------------
// Parser.

bool isKeyword(const Token& t, WStringView keyword) {
  // Quoted text is never a keyword, which is how a script can name a key 'val' or 'Delete'.
  return t.kind == TokenKind::Word && velcvx::platform::wideEqualNoCase(t.text, keyword);
}

// Quotes `text` (appended rather than "'" + text: GCC 12 at -O3 warns
// wrongly about the overlapping copy that form inlines).
std::string quoted(std::string prefix, WStringView text) {
  prefix += '\'';
  prefix += toUtf8(text);
  prefix += '\'';
  return prefix;
}

std::string describe(const Token& t) {
  switch (t.kind) {
    case TokenKind::Word: return quoted("", t.text);
    case TokenKind::Quoted: return quoted("quoted text ", t.text);
    case TokenKind::OpenBrace: return "'{'";
    case TokenKind::CloseBrace: return "'}'";
    case TokenKind::Equals: return "'='";
    case TokenKind::End: return "the end of the script";
  }
  return "?";
}

// Accepts decimal digits, or hex digits after 0x, and sets `value` on success only. A bare `0x` is
// too short for the prefix test, is read as decimal and fails at the 'x'.
bool parseNumber(const WString& text, DWORD& value) {
  if (text.empty()) return false;
  size_t i = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    base = 16;
    i = 2;
  }
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned>(text[i]);
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    if (digit >= base) return false;
    v = v * base + digit;
    // Checked after each digit, so `v` stays far below the 64-bit limit and cannot wrap.
    // 4294967295 passes; 4294967296 is refused.
    if (v > 0xFFFFFFFFu) return false;
  }
  value = static_cast<DWORD>(v);
  return true;
}

bool parseHexBytes(const WString& text, std::vector<BYTE>& bytes) {
  // An even length also keeps text[i + 1] in range below. Empty text passes and gives a value of
  // zero bytes.
  if (text.size() % 2 != 0) return false;
  auto nibble = [](WCHAR w, unsigned& out) {
    const auto c = static_cast<unsigned>(w);
    if (c >= '0' && c <= '9') {
      out = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      out = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      out = c - 'A' + 10;
    } else {
      return false;
    }
    return true;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned hi = 0;
    unsigned lo = 0;
    if (!nibble(text[i], hi) || !nibble(text[i + 1], lo)) return false;
    bytes.push_back(static_cast<BYTE>((hi << 4) | lo));
  }
  return true;
}

// Accepts the short or the long name in any case; `root` is left alone when neither matches.
bool rootFromName(WStringView name, HKEY& root) {
  struct Root {
    WStringView shortName;
    WStringView longName;
    HKEY key;
  };
  const Root roots[] = {
      {WSTR("HKCR"), WSTR("HKEY_CLASSES_ROOT"), HKEY_CLASSES_ROOT},
      {WSTR("HKCU"), WSTR("HKEY_CURRENT_USER"), HKEY_CURRENT_USER},
      {WSTR("HKLM"), WSTR("HKEY_LOCAL_MACHINE"), HKEY_LOCAL_MACHINE},
      {WSTR("HKU"), WSTR("HKEY_USERS"), HKEY_USERS},
      {WSTR("HKCC"), WSTR("HKEY_CURRENT_CONFIG"), HKEY_CURRENT_CONFIG},
  };
  for (const Root& r : roots) {
    if (velcvx::platform::wideEqualNoCase(name, r.shortName) ||
        velcvx::platform::wideEqualNoCase(name, r.longName)) {
      root = r.key;
      return true;
    }
  }
  return false;
}

// Recursive descent with one token of lookahead: tok_ is the next token not yet consumed, and each
// method returns with tok_ just past what it parsed. The constructor reads the first token and can
// therefore already throw ScriptError.
class Parser {
 public:
  Parser(WStringView text, const ReplacementMap& replacements) : lexer_(text, replacements) {
    advance();
  }

  std::vector<RootNode> script() {
    std::vector<RootNode> roots;
    while (tok_.kind != TokenKind::End) {
      if (tok_.kind != TokenKind::Word) fail(tok_.line, "expected a root key, found " + describe(tok_));
      RootNode root{};
      if (!rootFromName(tok_.text, root.root)) {
        fail(tok_.line, "unknown root key '" + toUtf8(tok_.text) + "'");
      }
      advance();
      const int open = tok_.line;
      expect(TokenKind::OpenBrace, "'{' after the root key");
      KeyNode holder;
      body(holder, open, 1, /*valuesAllowed=*/false);
      root.keys = std::move(holder.subkeys);
      roots.push_back(std::move(root));
    }
    return roots;
  }

 private:
  void advance() { tok_ = lexer_.next(); }

  void expect(TokenKind kind, const char* what) {
    if (tok_.kind != kind) fail(tok_.line, std::string("expected ") + what + ", found " + describe(tok_));
    advance();
  }

  // Entries up to the matching '}' (already past the '{' of line `open`).
  void body(KeyNode& parent, int open, int depth, bool valuesAllowed) {
    if (depth > kMaxDepth) fail(open, "keys nested too deeply");
    for (;;) {
      if (tok_.kind == TokenKind::CloseBrace) {
        advance();
        return;
      }
      // Reports the line of the opening brace, since the end of the script says little about which
      // one was left open.
      if (tok_.kind == TokenKind::End) fail(open, "'{' is not closed");
      if (isKeyword(tok_, WSTR("val"))) {
        if (!valuesAllowed) fail(tok_.line, "a named value needs a key");
        namedValue(parent);
      } else {
        parent.subkeys.push_back(key(depth));
      }
    }
  }

  KeyNode key(int depth) {
    KeyNode node;
    const int line = tok_.line;
    // Loops rather than testing once, so that a second flag gets its own message instead of being
    // taken as the key name.
    while (isKeyword(tok_, WSTR("NoRemove")) || isKeyword(tok_, WSTR("ForceRemove")) ||
           isKeyword(tok_, WSTR("Delete"))) {
      if (node.flag != KeyFlag::None) {
        fail(tok_.line, "more than one of NoRemove, ForceRemove and Delete");
      }
      node.flag = isKeyword(tok_, WSTR("NoRemove"))      ? KeyFlag::NoRemove
                  : isKeyword(tok_, WSTR("ForceRemove")) ? KeyFlag::ForceRemove
                                                         : KeyFlag::Delete;
      advance();
    }
    if (tok_.kind != TokenKind::Word && tok_.kind != TokenKind::Quoted) {
      fail(tok_.line, "expected a key name, found " + describe(tok_));
    }
    node.name = tok_.text;
    // Reached by '' or by a replacement whose value is empty. An empty name would not denote a
    // subkey of the parent.
    if (node.name.empty()) fail(line, "empty key name");
    if (node.name.find(u'\\') != WString::npos) {
      fail(tok_.line, "key name '" + toUtf8(node.name) + "' contains a backslash");
    }
    advance();
    if (tok_.kind == TokenKind::Equals) {
      advance();
      ValueNode v = value();
      // Stored with an empty name, which setValue maps to the default value. It is added before
      // the body is parsed and so comes first.
      node.values.push_back(std::move(v));
    }
    if (tok_.kind == TokenKind::OpenBrace) {
      const int open = tok_.line;
      advance();
      body(node, open, depth + 1, /*valuesAllowed=*/true);
    }
    return node;
  }

  void namedValue(KeyNode& parent) {
    advance();  // 'val'
    if (tok_.kind != TokenKind::Word && tok_.kind != TokenKind::Quoted) {
      fail(tok_.line, "expected a value name after 'val', found " + describe(tok_));
    }
    WString name = tok_.text;
    advance();
    expect(TokenKind::Equals, "'=' after the value name");
    ValueNode v = value();
    v.name = std::move(name);
    parent.values.push_back(std::move(v));
  }

  ValueNode value() {
    ValueNode v;
    // A copy, because advance() overwrites tok_ while the type is still needed to interpret the
    // data.
    const Token type = tok_;
    if (!(isKeyword(type, WSTR("s")) || isKeyword(type, WSTR("d")) || isKeyword(type, WSTR("b")))) {
      fail(type.line, "expected a value type (s, d or b), found " + describe(type));
    }
    advance();
    const Token data = tok_;
    if (isKeyword(type, WSTR("s"))) {
      if (data.kind != TokenKind::Quoted) {
        fail(data.line, "a string value needs quoted text, found " + describe(data));
      }
      v.type = REG_SZ;
      const auto* bytes = reinterpret_cast<const BYTE*>(data.text.c_str());
      // The + 1 includes the terminator that c_str() guarantees: 'Both' is stored as 5 units, 10
      // bytes.
      v.data.assign(bytes, bytes + (data.text.size() + 1) * sizeof(WCHAR));
    } else {
      if (data.kind != TokenKind::Quoted && data.kind != TokenKind::Word) {
        fail(data.line, "expected the value's data, found " + describe(data));
      }
      if (isKeyword(type, WSTR("d"))) {
        DWORD number = 0;
        if (!parseNumber(data.text, number)) {
          fail(data.line, "'" + toUtf8(data.text) + "' is not a 32-bit unsigned number");
        }
        v.type = REG_DWORD;
        const auto* bytes = reinterpret_cast<const BYTE*>(&number);
        v.data.assign(bytes, bytes + sizeof(number));
      } else {
        v.type = REG_BINARY;
        if (!parseHexBytes(data.text, v.data)) {
          fail(data.line, "'" + toUtf8(data.text) + "' is not a sequence of hex bytes");
        }
      }
    }
    advance();
    return v;
  }

  Lexer lexer_;
  Token tok_{TokenKind::End, {}, 1};
};

// ---------------------------------------------------------------------------
// Execution.

bool missing(LONG rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

// Borrows `parent` in a CRegKey to reach RecurseDeleteKey. Without the Detach the destructor would
// close a handle that the caller, or the system for a root key, still uses.
LONG deleteTree(HKEY parent, const WString& name) {
  CRegKey parentKey(parent);
  const LONG rc = parentKey.RecurseDeleteKey(name.c_str());
  parentKey.Detach();  // not ours to close
  return rc;
}

LONG setValue(CRegKey& key, const ValueNode& v) {
  return key.SetValue(v.name.empty() ? nullptr : v.name.c_str(), v.type, v.data.data(),
                      static_cast<ULONG>(v.data.size()));
}

// Depth first, a key's values before its subkeys, stopping at the first failure. Keys already
// written stay; undoing them is left to runRegistrarScript. Each CRegKey closes its handle on
// every return path.
LONG registerKeys(HKEY parent, const std::vector<KeyNode>& keys) {
  for (const KeyNode& node : keys) {
    if (node.flag == KeyFlag::Delete || node.flag == KeyFlag::ForceRemove) {
      const LONG rc = deleteTree(parent, node.name);
      // A ForceRemove or Delete key that does not exist yet is the normal first registration, not
      // an error.
      if (rc != ERROR_SUCCESS && !missing(rc)) return rc;
      if (node.flag == KeyFlag::Delete) continue;
    }
    CRegKey key;
    LONG rc = key.Create(parent, node.name.c_str());
    if (rc != ERROR_SUCCESS) return rc;
    for (const ValueNode& v : node.values) {
      rc = setValue(key, v);
      if (rc != ERROR_SUCCESS) return rc;
    }
    rc = registerKeys(key, node.subkeys);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

// Keeps going after a failure; returns the first one.
LONG unregisterKeys(HKEY parent, const std::vector<KeyNode>& keys) {
  LONG first = ERROR_SUCCESS;
  auto note = [&first](LONG rc) {
    if (first == ERROR_SUCCESS && rc != ERROR_SUCCESS && !missing(rc)) first = rc;
  };
  for (const KeyNode& node : keys) {
    if (node.flag == KeyFlag::Delete) continue;
    if (node.flag == KeyFlag::ForceRemove) {
      note(deleteTree(parent, node.name));
      continue;
    }
    CRegKey key;
    const LONG rc = key.Open(parent, node.name.c_str(), KEY_READ | KEY_WRITE);
    if (rc != ERROR_SUCCESS) {
      note(rc);
      continue;
    }
    // Subkeys go first because RegDeleteKeyW refuses a key that still has any.
    note(unregisterKeys(key, node.subkeys));
    if (node.flag == KeyFlag::NoRemove) {
      for (const ValueNode& v : node.values) {
        // Just the named values are deleted; the default value of a NoRemove key stays with the
        // key.
        if (!v.name.empty()) note(key.DeleteValue(v.name.c_str()));
      }
      continue;
    }
    // A deleted registry key lingers until its last handle is closed, so this one is released
    // before the delete.
    key.Close();
    // Refused while subkeys the script does not name remain: that is fine.
    const LONG deleted = RegDeleteKeyW(parent, node.name.c_str());
    if (deleted != ERROR_ACCESS_DENIED) note(deleted);
  }
  return first;
}

HRESULT parse(WStringView script, const ReplacementMap& replacements,
              std::vector<RootNode>& roots, std::string* error) {
  try {
    Parser parser(script, replacements);
    // Assigned only once the whole script has parsed, so after a syntax error `roots` is as the
    // caller passed it.
    roots = parser.script();
    return S_OK;
  } catch (const ScriptError& e) {
    if (error != nullptr) *error = e.message;
    return DISP_E_EXCEPTION;
  }
}

}  // namespace

HRESULT checkRegistrarScript(WStringView script, const ReplacementMap& replacements,
                             std::string* error) noexcept {
  try {
    if (error != nullptr) error->clear();
    std::vector<RootNode> roots;
    return parse(script, replacements, roots, error);
  } catch (const std::bad_alloc&) {
    // The function is noexcept, so an allocation failure that left it would end the process.
    return E_OUTOFMEMORY;
  }
}

HRESULT runRegistrarScript(WStringView script, const ReplacementMap& replacements,
                           bool doRegister, std::string* error) noexcept {
  try {
    if (error != nullptr) error->clear();
    std::vector<RootNode> roots;
    const HRESULT parsed = parse(script, replacements, roots, error);
    if (FAILED(parsed)) return parsed;
    if (!doRegister) {
      LONG first = ERROR_SUCCESS;
      for (const RootNode& root : roots) {
        const LONG rc = unregisterKeys(root.root, root.keys);
        // Later roots are still processed after a failure, but the first error is the one
        // reported.
        if (first == ERROR_SUCCESS) first = rc;
      }
      if (first != ERROR_SUCCESS && error != nullptr) *error = "unregistration failed";
      // When nothing failed, `first` is ERROR_SUCCESS and the macro maps it to S_OK.
      return HRESULT_FROM_WIN32(static_cast<DWORD>(first));
    }
    for (const RootNode& root : roots) {
      const LONG rc = registerKeys(root.root, root.keys);
      if (rc != ERROR_SUCCESS) {
        // The results of the undo are dropped, so the caller gets `rc`, the error that stopped the
        // registration.
        for (const RootNode& undo : roots) unregisterKeys(undo.root, undo.keys);
        if (error != nullptr) *error = "registration failed with error " + std::to_string(rc);
        return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
      }
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// ---------------------------------------------------------------------------
// Built-in scripts.

namespace {
// Initialised with a constant, hence already null before any constructor of a namespace-scope
// object runs; the order in which source files are initialised does not matter.
RegistryResource* resourceList = nullptr;
}

// Puts the object at the head of the list: next_ takes the old head before the body replaces it.
// Only a view of the text is stored, so the text must outlive the object.
RegistryResource::RegistryResource(UINT id, std::string_view utf8Script) noexcept
    : id_(id), script_(utf8Script), next_(resourceList) {
  resourceList = this;
}

RegistryResource::~RegistryResource() noexcept {
  // `p` points at the link itself, the head or some next_, so removing the first object needs no
  // special case.
  for (RegistryResource** p = &resourceList; *p != nullptr; p = &(*p)->next_) {
    if (*p == this) {
      *p = next_;
      break;
    }
  }
}

// The newest object comes first, so it wins if two share an id. `script` is unchanged when none
// matches.
bool findRegistryResource(UINT id, std::string_view& script) noexcept {
  for (const RegistryResource* r = resourceList; r != nullptr; r = r->next_) {
    if (r->id_ == id) {
      script = r->script_;
      return true;
    }
  }
  return false;
}

}  // namespace ATL
