// SPDX-License-Identifier: GPL-2.0-or-later
// The wrapper's command line: its options, and the file names it takes,
// resolved to absolute names with the kernel's rule for links.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "ipc/owned_file.h"
#include "wrapper/wrapper.h"

namespace {

// Options that take a file name, as "--opt FILE" or "--opt=FILE".
bool take_value(const char* name, int argc, char** argv, int* i, std::string* out,
                std::string* error) {
  const char* arg = argv[*i];
  size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0) return false;
  if (arg[n] == '=') {
    *out = arg + n + 1;
  } else if (arg[n] == '\0') {
    if (*i + 1 >= argc) {
      *error = std::string(name) + " needs a file name";
      *out = "";
      return true;
    }
    *out = argv[++*i];
  } else {
    return false;
  }
  if (out->empty() && error->empty()) *error = std::string(name) + " needs a file name";
  return true;
}

// The daemon may run in another directory than the one the user meant, and a
// relative name is easy to lose in messages: keep every path absolute.
std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return path;
  return std::string(buf) + "/" + path;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether the kernel with fs.protected_symlinks set would follow `link`, a
// link in `dir`: it is our own, or the directory is not both sticky and
// world-writable, or its owner owns the link too. The daemon's save keeps the
// same rule, and a name resolved here must not step over it.
bool may_follow(const std::string& dir, const struct stat& link) {
  if (link.st_uid == geteuid()) return true;
  struct stat ds;
  if (stat(dir.c_str(), &ds) != 0) return false;
  if ((ds.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return ds.st_uid == link.st_uid;
}

// Pushes the components of `path` so that the first is taken first.
void push_components(std::vector<std::string>* todo, const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  for (size_t i = parts.size(); i-- > 0;) todo->push_back(parts[i]);
}

// What real_name found.
enum class name_result {
  resolved,    // *out is the file, with no link left in it
  blocked,     // a link on the way may not be followed (see may_follow)
  unresolved,  // a directory on the way is missing, or a chain too long
};

// The file an absolute name leads to, every link on the way followed as the
// kernel follows it, with no link left in the result; a last component that
// does not exist (yet) stays as it is, in its resolved directory. A link that
// may not be followed is reported in *link and *link_st, for the refusal.
name_result real_name(const std::string& path, std::string* out, std::string* link = nullptr,
                      struct stat* link_st = nullptr) {
  std::vector<std::string> todo;
  push_components(&todo, path);
  std::string done;  // resolved so far; empty for the root
  int links = 0;
  while (!todo.empty()) {
    std::string c = todo.back();
    todo.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      done.erase(done.empty() ? 0 : done.rfind('/'));
      continue;
    }
    std::string next = done + "/" + c;
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT || !todo.empty()) return name_result::unresolved;
      done = next;
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    if (++links > 40) return name_result::unresolved;
    if (!may_follow(done.empty() ? "/" : done, st)) {
      if (link) *link = next;
      if (link_st) *link_st = st;
      return name_result::blocked;
    }
    char target[PATH_MAX];
    ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
    if (n <= 0) return name_result::unresolved;
    if (target[0] == '/') done.clear();
    push_components(&todo, std::string(target, static_cast<size_t>(n)));
  }
  *out = done.empty() ? "/" : done;
  return name_result::resolved;
}

// Resolves `path` into *real (left as it is where it cannot be resolved);
// false, with the refusal in *error, where a neighbour's link is on the way.
bool resolve_own(const char* what, const std::string& path, std::string* real, std::string* error) {
  std::string link;
  struct stat st;
  std::string out;
  name_result r = real_name(path, &out, &link, &st);
  if (r == name_result::blocked) {
    char msg[PATH_MAX * 3];
    owned_link_message(msg, sizeof msg, what, path.c_str(), link.c_str(), st);
    *error = msg;
    return false;
  }
  *real = r == name_result::resolved ? out : path;
  return true;
}

// A file of the save set that exists must be a regular file of ours that
// nobody else may write; `streams` lets a FIFO or a device through (a name
// given by its own option, not one beside the database). A directory is
// left to the save's own check.
bool own_file_or_none(const char* what, const std::string& path, bool streams, std::string* error,
                      bool roots_too = false) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode) && streams) return true;
  return owned_or_refuse(what, path, st, error, roots_too);
}

// The daemon writes the save file only when it stops; find out now whether it
// will be able to, rather than after the command has done its work.
bool save_target_ok(const std::string& path, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *error = path + ": is a directory";
      return false;
    }
    if (access(path.c_str(), W_OK) != 0) {
      *error = path + ": " + strerror(errno);
      return false;
    }
    // A regular file is replaced by a new one made in its directory (never
    // written over in place), so that directory must take new files.
    char real[PATH_MAX];
    if (S_ISREG(st.st_mode) && realpath(path.c_str(), real)) {
      std::string dir = parent_of(real);
      if (access(dir.c_str(), W_OK | X_OK) != 0) {
        *error = "cannot save " + path + ": its directory " + dir + ": " + strerror(errno);
        return false;
      }
    }
    return true;
  }
  if (errno != ENOENT) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  std::string dir = parent_of(path);
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    *error = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool owned_or_refuse(const char* what, const std::string& path, const struct stat& st, std::string* error,
                     bool roots_too) {
  owned_problem p = owned_file_problem(st, roots_too && st.st_uid == 0 ? 0 : geteuid(), false);
  if (p == OWNED_OK) return true;
  char msg[PATH_MAX * 3];
  owned_file_message(msg, sizeof msg, what, path.c_str(), st, p);
  *error = msg;
  return false;
}

bool parse_options(int argc, char** argv, wrap_options* o, std::string* error) {
  error->clear();
  int i = 1;
  for (; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--") == 0) {
      ++i;
      break;
    }
    // Options end at the first other argument, so that "tarnwick CMD -x"
    // leaves -x to CMD.
    if (arg[0] != '-' || arg[1] == '\0') break;
    if (take_value("--save-file", argc, argv, &i, &o->save_file, error) ||
        take_value("--load", argc, argv, &i, &o->load_file, error) ||
        take_value("--db", argc, argv, &i, &o->db_file, error) ||
        take_value("--xattr-file", argc, argv, &i, &o->xattr_file, error) ||
        take_value("--ident-file", argc, argv, &i, &o->ident_file, error)) {
      if (!error->empty()) return false;
    } else if (strcmp(arg, "--unknown-is-real") == 0) {
      o->unknown_is_real = true;
    } else if (strcmp(arg, "--syscalls") == 0) {
      o->syscalls = true;
    } else if (strcmp(arg, "--no-namespace") == 0) {
      o->no_namespace = true;
    } else if (strcmp(arg, "--debug") == 0) {
      o->debug = true;
    } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      o->help = true;
    } else if (strcmp(arg, "--version") == 0) {
      o->version = true;
    } else {
      *error = std::string("unknown option '") + arg + "'";
      return false;
    }
  }
  for (; i < argc; ++i) o->command.push_back(argv[i]);
  return true;
}

bool resolve_db(wrap_options* o, std::string* error) {
  o->save_file = absolute(o->save_file);
  o->load_file = absolute(o->load_file);
  o->db_file = absolute(o->db_file);
  o->xattr_file = absolute(o->xattr_file);
  o->ident_file = absolute(o->ident_file);
  bool xattr_beside = o->xattr_file.empty(), ident_beside = o->ident_file.empty();
  if (!o->db_file.empty()) {
    // Resolved once: the lock, the load and the files beside it all go by
    // the file itself, so that a link to it is the same database, not a
    // second one that shares the first's save file.
    std::string real;
    if (!resolve_own("the database", o->db_file, &real, error)) return false;
    // An explicit --save-file or --load wins over the --db half it replaces.
    if (o->save_file.empty()) o->save_file = o->db_file;
    struct stat st;
    if (stat(real.c_str(), &st) == 0) {
      // Loaded at the start and replaced at the end: only a regular file
      // can be both (a FIFO would block the start, a device lose the data).
      if (S_ISDIR(st.st_mode)) {
        *error = o->db_file + ": is a directory";
        return false;
      }
      if (!S_ISREG(st.st_mode)) {
        *error = o->db_file + ": not a regular file; --db needs one (or a name that does not exist yet)";
        return false;
      }
      if (o->load_file.empty()) {
        o->load_file = real;
        o->load_named = o->db_file;
      }
    } else if (errno != ENOENT) {
      *error = o->db_file + ": " + strerror(errno);
      return false;
    }
    // The save file holds no attributes; they travel in a file beside it.
    if (o->xattr_file.empty()) o->xattr_file = real + ".xattr";
    // So do the identities of the inodes that the entries were made for.
    if (o->ident_file.empty()) o->ident_file = real + ".ident";
  }
  o->save_named = o->save_file;
  if (!o->save_file.empty() && !resolve_own("the save file", o->save_file, &o->save_file, error)) return false;
  // A name given by --load may be one of /proc's links (/dev/stdin), which
  // only the kernel can follow: it is opened by that name, and checked on
  // what it opened.
  std::string unused;
  if (o->load_named.empty() && !o->load_file.empty() &&
      !resolve_own("the database to load", o->load_file, &unused, error))
    return false;
  if (!o->load_file.empty() && access(o->load_file.c_str(), R_OK) != 0) {
    *error = "cannot read " + o->load_file + ": " + strerror(errno);
    return false;
  }
  // The side files keep the names they were given (the save follows the
  // links of their owner itself); here they are checked at their ends.
  std::string xattr_real, ident_real;
  if (!o->xattr_file.empty() && !resolve_own("the attribute file", o->xattr_file, &xattr_real, error)) return false;
  if (!o->ident_file.empty() && !resolve_own("the identity file", o->ident_file, &ident_real, error)) return false;
  bool from_db = !o->db_file.empty();
  // A database named by --load alone may also be root's, as one that a
  // system ships: only root could have planted it.
  bool by_load = o->load_named.empty();
  if (!o->load_file.empty() &&
      !own_file_or_none(by_load ? "the database to load" : "the database", o->load_file, by_load, error, by_load))
    return false;
  if (!o->save_file.empty() &&
      !own_file_or_none(from_db && o->save_named == o->db_file ? "the database" : "the save file", o->save_file,
                        true, error))
    return false;
  if (!xattr_real.empty() && !own_file_or_none("the attribute file", xattr_real, !xattr_beside || !from_db, error))
    return false;
  if (!ident_real.empty() && !own_file_or_none("the identity file", ident_real, !ident_beside || !from_db, error))
    return false;
  if (!o->save_file.empty() && !save_target_ok(o->save_file, error)) return false;
  if (!o->xattr_file.empty() && !o->save_file.empty() && !save_target_ok(o->xattr_file, error))
    return false;
  if (!o->ident_file.empty() && !o->save_file.empty() && !save_target_ok(o->ident_file, error))
    return false;
  return true;
}

void print_usage(FILE* f) {
  fputs(
      "usage: tarnwick [OPTIONS] [--] [COMMAND [ARG...]]\n"
      "Runs COMMAND (default: $SHELL, else /bin/sh) in an environment where it\n"
      "appears to be root with respect to file ownership, modes, device nodes and\n"
      "extended attributes.\n"
      "\n"
      "  --save-file FILE   save the database into FILE at the end\n"
      "  --load FILE        load a saved database from FILE at the start\n"
      "  --db FILE          load FILE if it exists, save into it at the end\n"
      "                     (extended attributes go to FILE.xattr, inode\n"
      "                     identities to FILE.ident)\n"
      "  --xattr-file FILE  load extended attributes from FILE if it exists, and\n"
      "                     save them into it whenever the database is saved\n"
      "  --ident-file FILE  the same for the identities of the files' inodes\n"
      "  --unknown-is-real  show files that were never changed with their real owner\n"
      "  --syscalls         cover every process at the system-call level as well:\n"
      "                     statically linked programs, Go programs, raw system\n"
      "                     calls and programs started with a cleared environment\n"
      "  --no-namespace     run without the environment's own user, mount and PID\n"
      "                     namespace: chroot and mount then fail as they do for\n"
      "                     an ordinary user\n"
      "  --debug            let the daemon's trace reach standard error\n"
      "  --help             show this text\n"
      "  --version          show the version\n",
      f);
}
