// Removable disks and the recording controls of the board. On the board these
// are mount(2), umount2(2), statfs(2) and the board's inputs; on a PC a stand-in
// keeps a mount table of its own:
//  - A device node is a file under the sandbox's "/dev/" whose text names the
//    folder that holds the disk's files, optionally followed by a size offset in
//    MiB that statfs adds (a negative one takes away, down to 0), as the file
//    reads at the time ("<folder> [<MiB>]");
//    an empty file stands for "<root>/.platform/disks/<node name>".
//  - mount(2) and umount2(2) are journaled with the command runner's journal as
//    "mount(2) <node> <target> <type> <flags>" and "umount(2) <target> <flags>"
//    and answered from its script, whose status is taken as the errno of a
//    failure. A mounted target maps to the node's folder (map_path).
//  - "mount -o remount,rw|ro <target>" and "/tmp/ntfs-3g <node> <target>"
//    command lines act on the table when the script lets them succeed. Writes
//    under a read-only mount are refused with EROFS, under a mount whose node is
//    gone with EIO; unmounting or a read-only remount with files open is busy.
//  - write_file on a file of a mounted disk fails with the error a test set
//    (set_disk_write_error): EIO, ENOSPC, ... on a file that is already open.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// mount(2) of a block device on a folder (system paths): 0, or -1 with errno.
int mount_device(const std::string& node, const std::string& target, const std::string& type, unsigned long flags);
// umount2(2) of a folder: 0, or -1 with errno.
int unmount(const std::string& target, int flags);
// The folder is the root of a mounted file system.
bool is_mount_point(const std::string& path);
// statfs(2) of a system path in bytes; false with errno when it fails.
bool disk_figures(const std::string& path, uint64_t& total_bytes, uint64_t& available_bytes);
// write(2) of a file that open_path opened.
ssize_t write_file(int fd, const void* data, size_t length);

// Level of the record button, 0 or 1.
int record_button_level();
// Lights the recording indicator or puts it out.
void show_recording_indicator(bool on);

// The stand-in's side, PC build only (the board build ignores the setter and
// reports off): the button a test presses and the indicator it watches.
void set_record_button_level(int level);
bool recording_indicator();
// Every write_file of a file on a mounted disk fails with this errno from now
// on; 0 lets them through again.
void set_disk_write_error(int error);

}  // namespace platform
