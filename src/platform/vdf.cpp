/*
 * Turns key-value text into a tree of nodes and looks up children by key. The reader splits the
 * text into braces and strings, and readChildren calls itself for nested blocks, with one shared
 * position in the text. When the text ends early, each open level returns what it has.
 */
#include "platform/vdf.h"

namespace vt::platform {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

struct vdfReader {
  std::string_view s;
  size_t i = 0;

  // 0 at the end, '{' or '}' for braces, 's' for a string (in `tok`).
  char next(std::string& tok) {
    for (;;) {
      while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
      if (i + 1 < s.size() && s[i] == '/' && s[i + 1] == '/') {
        while (i < s.size() && s[i] != '\n') ++i;
        continue;
      }
      break;
    }
    if (i >= s.size()) return 0;
    char c = s[i];
    if (c == '{' || c == '}') {
      ++i;
      return c;
    }
    tok.clear();
    if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) {
          char n = s[i + 1];
          // \n and \t become a newline and a tab; another escaped character stands for itself, so
          // \" gives a quote.
          tok += n == 'n' ? '\n' : n == 't' ? '\t' : n;
          i += 2;
          continue;
        }
        tok += s[i++];
      }
      // Steps over the closing quote; without one, i ends one past the size, which the end checks
      // allow for.
      ++i;
      return 's';
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) > ' ' && s[i] != '{' && s[i] != '}' && s[i] != '"') tok += s[i++];
    return 's';
  }

  void readChildren(vdfNode& into, int depth) {
    std::string key, tok;
    for (;;) {
      char t = next(key);
      if (t == 0 || t == '}') return;
      if (t != 's') continue;
      vdfNode child;
      child.key = key;
      char v = next(tok);
      if (v == 's') {
        child.value = tok;
      } else if (v == '{') {
        // At depth 32 the block is not entered: the child stays empty and the block's keys are
        // read into this level, which bounds the recursion.
        if (depth < 32) readChildren(child, depth + 1);
      } else {
        // A key with no value is dropped.
        return;
      }
      into.children.push_back(std::move(child));
    }
  }
};

}  // namespace

const vdfNode* vdfNode::find(std::string_view k) const {
  for (auto& c : children) {
    if (sameFolded(c.key, k)) return &c;
  }
  return nullptr;
}

vdfNode parseVdf(std::string_view text) {
  vdfReader r{text};
  vdfNode root;
  r.readChildren(root, 0);
  return root;
}

}  // namespace vt::platform
