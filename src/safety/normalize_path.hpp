// Lexical path normalisation for the file policy. The file system is not
// consulted: trailing "/" are dropped, "." segments go, ".." removes the
// previous segment, and a backslash is an ordinary character.
//
// It follows what the operating system will do with the same string, so that
// a path judged inside a folder is inside it when opened: "a//b" is "a/b"
// (otherwise "dir/sub//../../x" would look one level deeper than it is), and
// ".." at the root of an absolute path stays at the root.
// Thread: any.
#pragma once

#include <string>
#include <string_view>

namespace orlinde {

std::string normalize_path(std::string_view path);

}  // namespace orlinde
