#pragma once
// File-system operations whose exact system calls matter for safety: the entry at a path is
// replaced or deleted itself, and a symbolic link found there is never followed. The program
// runs with raised rights, so a link planted in its data folder must not turn one of its writes
// into a write of the file the link points to.
//
// Every file made here is private to the user (mode 0600): the program's files hold credentials
// and destinations, and no other account on the machine may read them.
#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace pellix::platform::files {

// Whether a write waits until its bytes are on the storage device before it returns.
enum class Flush : bool { no, to_disk };

// Puts a new regular file holding `bytes` at `path`, mode 0600: whatever file or link is there
// is deleted first (a link itself, never its target), then the file is created exclusively, so
// an entry that reappears in between makes the call fail instead of being written through. A
// folder at `path` is left alone and is an error. With Flush::to_disk the bytes are synced
// before the file is closed. On failure the system's error text; the entry may then be gone or
// hold part of `bytes`.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, Flush flush = Flush::no);

// Replaces `target` whole with a file holding `bytes`: a new file is written at `sibling` (as
// write_new_file does, synced to disk), then renamed over `target`. A crash at any moment leaves
// the old target or the complete new one, never a part of it, and a link at either name is
// replaced, never written through. On failure the system's error text; the target is unchanged,
// and a sibling that was written but not renamed stays where it is.
Status replace_file(const std::filesystem::path& target, const std::filesystem::path& sibling, std::string_view bytes);

// Makes the folder `dir` with the missing folders above it, and makes sure the folder itself is
// private to the user (mode 0700): a new one is created so, and an existing one of ours that
// others may enter is narrowed to it (a folder made by an older build, or under a wide umask).
// Folders above it keep the system's default mode. The system's error text when it cannot be
// made; a folder whose mode cannot be changed is used as it is.
Status make_private_dir(const std::filesystem::path& dir);

// Takes the group's and others' rights off the regular file of this user at `path` (a file left
// readable by an older build). A link there is not followed and anything else is left alone; a
// missing entry is no error. The system's error text when the mode cannot be changed.
Status narrow_to_owner(const std::filesystem::path& path);

// Deletes the entry at `path` when it is a file or a link (a link itself, never its target); a
// folder is not a file and stays, with the system's text ("Is a directory"). A missing entry is
// no error.
Status delete_file(const std::filesystem::path& path);

}  // namespace pellix::platform::files
