// Upgrade archives (RAR 4 or 5, read in-process by libarchive): the whole
// archive is checked and unpacked into a fresh staging folder first, then its
// files move into the target folder without following any link there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t upgrade_entries_most = 512;
constexpr uint64_t upgrade_unpacked_most = 128ull << 20;

// Unpacks the archive file (a real path) into the folder `staging_fd`: only
// relative names without "..", regular files and folders, every CRC checked,
// within the caps, no encryption. False with the reason.
bool stage_upgrade_archive(const std::string& archive_file, int staging_fd, std::string& reason);

// Moves every staged file into `target_fd`, keeping the tree, creating missing
// folders and entering existing ones only when they are real folders; the
// files moved get mode 0755. False with the reason at the first failure.
bool move_staged_files(int staging_fd, int target_fd, std::string& reason);

// Removes a folder's contents and the folder (no link is followed).
void remove_tree(int parent_fd, const std::string& name);

// The whole install of the system path `archive` (normally "/tmp/uk.rar"):
// stage beside it, require a top-level regular "uk.txt", move into its folder,
// run "sh <folder>uk.txt" there. 0 when the script exited 0; else -1 with the
// one reason printed. The staging folder never outlives the call.
int install_upgrade_archive(const std::string& archive);
