// The TS recorder over the PC's disk stand-in: files, splits, requests, the
// record button, hot-plug, overflow, write failures, the space check and the
// clean stop.
#include <gtest/gtest.h>

#include "core/kord_buffer.h"
#include "delivery/disk_writer.h"
#include "delivery/write_callbacks.h"
#include "device/disk_fixture.h"

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

// `count` TS packets whose bytes tell them apart.
std::vector<uint8_t> packets(int count, uint8_t tag) {
  // Each packet is ts_packet_size bytes of `tag` with its first byte set to the TS sync byte 0x47,
  // so packets(7, 2) is 7 such blocks.
  std::vector<uint8_t> bytes(static_cast<size_t>(count) * ts_packet_size, tag);
  for (int i = 0; i < count; ++i) bytes[static_cast<size_t>(i) * ts_packet_size] = 0x47;
  return bytes;
}

// A file that cannot be opened reads as an empty vector.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Exact-line search of the commands the sandbox recorded.
bool journal_has(const std::string& line) {
  auto journal = sandbox::journal();
  return std::find(journal.begin(), journal.end(), line) != journal.end();
}

// Each test gets a newly mounted disk node and stream 0 set up for TS output. The writer has no
// thread, so work happens only when the test calls run_pending.
class recorder : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = disks_.add_node("/dev/sda1");
    ensure_disk_mounted();
    stream0().http_ts_enable = 1;
    stream0().venc_codec = 96;
    fresh_writer();
    platform::set_record_button_level(0);
    // The journal is cleared last so that the set-up's mount commands do not show in the tests'
    // journal checks.
    sandbox::clear_journal();
  }
  // Without an end wait a stop ends the file at once, where the queued chunks end.
  void fresh_writer(uint64_t file_limit = record_file_limit, std::chrono::milliseconds end_wait = {}) {
    // The old writer is detached before the new one is registered. restarts_ counts each stream
    // restart the writer asks for.
    set_disk_writer(nullptr);
    disk_writer_options options;
    options.start_thread = false;
    options.restart_streams = [this] { ++restarts_; };
    options.file_limit = file_limit;
    options.end_wait = end_wait;
    writer_ = std::make_shared<disk_writer>(options);
    set_disk_writer(writer_);
  }
  void TearDown() override {
    // config is global, so stream 0's settings and the button level go back to the SetUp values
    // for the next test.
    set_disk_writer(nullptr);
    writer_.reset();
    stream0().http_ts_enable = 1;
    stream0().venc_codec = 96;
    platform::set_record_button_level(0);
  }

  static stream_config& stream0() { return config.group[0].stream[0]; }
  void record(uint32_t value) {
    // set_record only queues a request. The first run_pending handles it and the second runs the
    // work it queued, such as the remount and start.
    disk_writer::set_record(value);
    writer_->run_pending();
    writer_->run_pending();  // what the request queued
  }
  void push(const std::vector<uint8_t>& bytes, int stream = 0) {
    disk_writer::push(stream, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  // A null, zero-length chunk marks a key frame. Files begin and split only at one of these.
  void cut(int stream = 0) { disk_writer::push(stream, nullptr, 0); }
  // On a fresh disk and writer: one file holding `first`, then a stop that
  // waits for stream 0's last frame.
  void record_then_stop(const std::vector<uint8_t>& first) {
    // The one-minute end wait keeps the stop open until stream 0's end-of-file chunk arrives, so
    // recording still reads 1 afterwards.
    disks_.add_node("/dev/sda1");  // a fresh folder
    fresh_writer(record_file_limit, std::chrono::minutes(1));
    record(1);
    cut();
    push(first);
    writer_->run_pending();
    disk_writer::set_record(0);
    writer_->run_pending();
  }
  std::vector<std::string> files() const { return disk_fixture::files_in(folder_); }
  std::vector<uint8_t> contents(size_t index) const { return read_file(folder_ + "/" + files().at(index)); }

  disk_fixture disks_;
  std::string folder_;
  std::shared_ptr<disk_writer> writer_;
  int restarts_ = 0;
};

bool named_after_the_time(const std::string& name) {
  // YYYYMMDD_HHMMSS.ts, or with _N before ".ts" when taken
  if (name.size() < 18 || name[8] != '_' || name.compare(name.size() - 3, 3, ".ts") != 0) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && !isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

}  // namespace

TEST_F(recorder, FilesStartAtACutEachSplitOpensANewOneAndAStopLeavesTheDiskReadOnly) {
  record(1);
  ASSERT_EQ(config.recording.load(), 1u);
  EXPECT_TRUE(journal_has("mount -o remount,rw /tmp/disk/"));
  push(packets(3, 1));  // before the first key frame: not in any file
  cut();
  auto first = packets(7, 2), second = packets(5, 3);
  push(first);
  cut();
  push(second);
  writer_->run_pending();
  // Cleared so that only the stop's commands are compared below.
  sandbox::clear_journal();
  record(0);
  EXPECT_EQ(config.recording.load(), 0u);
  ASSERT_EQ(files().size(), 2u);
  for (const auto& name : files()) EXPECT_TRUE(named_after_the_time(name)) << name;
  EXPECT_EQ(contents(0), first);
  EXPECT_EQ(contents(1), second);
  // Two splits in one second never overwrite: the second name gets a suffix.
  if (files()[0].substr(0, 15) == files()[1].substr(0, 15)) {
    // Equal first 15 characters mean both files were opened in the same second.
    EXPECT_EQ(files()[1].substr(15), "_1.ts");
  }
  EXPECT_EQ(sandbox::journal(), (std::vector<std::string>{"sync", "mount -o remount,ro /tmp/disk/"}));
  // A stop while idle queues nothing.
  sandbox::clear_journal();
  record(0);
  EXPECT_TRUE(sandbox::journal().empty());
}

// Chunks from streams 1 to 15, cuts included, must leave the file holding only stream 0's bytes.
TEST_F(recorder, OnlyStreamZeroReachesAFileThroughTheTsFanOut) {
  record(1);
  cut();
  auto mine = packets(2, 9);
  for (int stream = 1; stream < 16; ++stream) {
    auto other = packets(1, static_cast<uint8_t>(stream));
    on_ts_output(stream, other.data(), static_cast<int>(other.size()));
    on_ts_output(stream, nullptr, 0);  // closes nothing
  }
  on_ts_output(0, mine.data(), static_cast<int>(mine.size()));
  writer_->run_pending();
  record(0);
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(contents(0), mine);
}

TEST_F(recorder, StartsSwitchTsOnOrAreRefusedWhenNothingCouldBeWritten) {
  struct row {
    const char* name;
    uint32_t http_ts, codec;
    std::vector<std::string> script;
    bool records;
    int restarts;
  } rows[] = {
      {"TS output off: on in memory and a full restart", 0, 96, {}, true, 1},
      {"MJPEG has no TS output", 0, 1002, {}, false, 0},
      {"the disk stays read-only", 1, 96, {"32\tmount -o remount,rw\t"}, false, 0},
  };
  // TS output off is switched on and causes one restart. MJPEG (codec 1002) is refused and its TS
  // switch stays 0. A scripted failure of the read-write remount refuses the start.
  for (const auto& r : rows) {
    restarts_ = 0;
    stream0().http_ts_enable = r.http_ts;
    stream0().venc_codec = r.codec;
    sandbox::script(r.script);
    record(1);
    EXPECT_EQ(config.recording.load(), r.records ? 1u : 0u) << r.name;
    EXPECT_EQ(restarts_, r.restarts) << r.name;
    EXPECT_EQ(stream0().http_ts_enable, r.codec == 1002 ? 0u : 1u) << r.name;
    // The script is cleared and the recorder stopped so that each row starts idle.
    sandbox::script({});
    record(0);
  }
}

TEST_F(recorder, TheButtonTogglesOnAPressAndItsRelease) {
  struct row {
    std::vector<int> levels;
    uint32_t record;
  } rows[] = {{{0, 1, 0}, 1}, {{1, 1, 1}, 0}, {{1, 0, 1, 0}, 0}, {{1, 1, 0, 0, 1}, 1}};
  // Only a press followed by its release toggles. {0,1,0} toggles once and so records. {1,1,1} is
  // never released and does nothing. {1,0,1,0} toggles twice and ends off. {1,1,0,0,1} toggles
  // once, and its last press is still held.
  for (const auto& r : rows) {
    platform::set_record_button_level(0);
    // A new writer per row, so the previous row's button state does not carry over.
    fresh_writer();
    record(0);
    std::string sequence;
    for (int level : r.levels) {
      platform::set_record_button_level(level);
      writer_->run_pending();
      sequence += std::to_string(level);
    }
    writer_->run_pending();
    EXPECT_EQ(config.record.load(), r.record) << sequence;
    EXPECT_EQ(config.recording.load(), r.record) << sequence;
    EXPECT_EQ(platform::recording_indicator(), r.record != 0) << sequence;
  }
}

TEST_F(recorder, MoreThanTenMiBQueuedStopsRecordingUntilARecordRequest) {
  record(1);
  cut();
  std::vector<uint8_t> mib(1 << 20, 0x47);
  for (int i = 0; i < 10; ++i) push(mib);
  // Ten 1 MiB chunks fill the queue exactly to record_queue_limit.
  ASSERT_EQ(writer_->queued_bytes(), record_queue_limit);
  push(packets(1, 1));  // exactly 10 MiB queued: still taken
  EXPECT_EQ(config.recording.load(), 1u);
  EXPECT_EQ(config.slow.load(), 0u);
  // With the limit already passed, this chunk is refused: recording stops and slow is set.
  push(packets(1, 2));
  EXPECT_EQ(config.recording.load(), 0u);
  EXPECT_EQ(config.slow.load(), 1u);
  writer_->run_pending();
  ASSERT_EQ(files().size(), 1u);
  // The file holds the 10 MiB plus the one packet taken at the limit.
  EXPECT_EQ(contents(0).size(), 10u * (1 << 20) + ts_packet_size) << "everything taken, nothing after";
  // The button cannot start again; a record request can.
  for (int level : {1, 0}) {
    platform::set_record_button_level(level);
    writer_->run_pending();
  }
  EXPECT_EQ(config.recording.load(), 0u);
  // Only a record request clears slow and starts again.
  record(1);
  EXPECT_EQ(config.slow.load(), 0u);
  EXPECT_EQ(config.recording.load(), 1u);
}

TEST_F(recorder, AChunkThatCannotBeCopiedStopsRecordingLikeAnOverflow) {
  record(1);
  cut();
  push(packets(2, 1));
  // An allocator that returns null makes the chunk copy fail. That stops recording just as an
  // overflow does, so the chunk after it is refused as well.
  kord::set_allocate_function([](size_t) -> void* { return nullptr; });
  push(packets(4, 2));
  kord::set_allocate_function(nullptr);
  push(packets(1, 3));
  writer_->run_pending();
  EXPECT_EQ(config.recording.load(), 0u);
  EXPECT_EQ(config.slow.load(), 1u);
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(contents(0), packets(2, 1));
}

TEST_F(recorder, MountRequestsAndHotPlugWaitTheirTurnAndSpareAFile) {
  record(1);
  cut();
  // A mount change asked for while recording waits, so the disk stays mounted.
  disk_writer::set_mount(0);  // dropped while recording
  writer_->run_pending();
  EXPECT_TRUE(platform::is_mount_point(disk_mount_dir));
  disks_.add_node("/dev/mmcblk0p1");
  disk_writer::on_hotplug(0, 0);  // the other kind: nothing changes
  writer_->run_pending();
  EXPECT_EQ(config.recording.load(), 1u);
  auto written = packets(6, 4);
  push(written);
  writer_->run_pending();
  push(written);  // taken before the removal is seen
  disks_.remove_node("/dev/sda1");
  // The removal event ends the recording with the file whole. Then the SD card node found earlier
  // is mounted in its place.
  disk_writer::on_hotplug(0, 1);
  writer_->run_pending();
  writer_->run_pending();
  EXPECT_EQ(config.recording.load(), 0u);
  EXPECT_EQ(config.record.load(), 0u);
  // The file is whole, the USB disk unmounted and the SD card mounted in its place.
  ASSERT_EQ(files().size(), 1u);
  auto expected = written;
  expected.insert(expected.end(), written.begin(), written.end());
  EXPECT_EQ(contents(0), expected);
  EXPECT_EQ(mounted_disk_node(), "/dev/mmcblk0p1");
  EXPECT_EQ(config.is_usb.load(), 0u);
  // When idle, mount requests take effect at once.
  disk_writer::set_mount(0);  // idle: unmounts
  writer_->run_pending();
  EXPECT_FALSE(platform::is_mount_point(disk_mount_dir));
  disk_writer::set_mount(1);
  writer_->run_pending();
  EXPECT_TRUE(platform::is_mount_point(disk_mount_dir));
}

TEST_F(recorder, LostEventsAreMadeUpByLookingAtTheDisks) {
  disks_.remove_node("/dev/sda1");
  // A lost event is handled by rescanning the disks, and here it finds none.
  disk_writer::on_hotplug_lost();
  writer_->run_pending();
  EXPECT_EQ(config.disk_mount.load(), 0u);
  disks_.add_node("/dev/sda1");
  // One event past hotplug_event_limit also forces a rescan, which finds sda1 again.
  for (size_t i = 0; i <= hotplug_event_limit; ++i) disk_writer::on_hotplug(0, 0);  // too many: a rescan
  writer_->run_pending();
  EXPECT_EQ(config.disk_mount.load(), 1u);
}

TEST_F(recorder, AFailedWriteCutsTheFileBackToWholePacketsAndStops) {
  record(1);
  cut();
  auto big = packets(400, 5);  // more than the file's buffer: written at once
  // The size limit falls 50 bytes into packet 101. Ignoring SIGXFSZ makes the write fail with an
  // error rather than end the process.
  const rlim_t limit = 100 * ts_packet_size + 50;
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = limit;
  setrlimit(RLIMIT_FSIZE, &small);
  push(big);
  writer_->run_pending();
  // The limit and handler are restored before the second run_pending, so the stop's own work can
  // write.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  writer_->run_pending();
  EXPECT_EQ(config.recording.load(), 0u);
  EXPECT_EQ(config.record.load(), 0u);
  ASSERT_EQ(files().size(), 1u);
  // The 50 bytes of a partial packet are cut off, leaving 100 whole packets.
  EXPECT_EQ(contents(0), packets(100, 5));
  EXPECT_EQ(sandbox::journal().back(), "mount -o remount,ro /tmp/disk/");
}

TEST_F(recorder, AStopEndsTheFileAtStreamZerosEndOfFileChunkAndAStartWhileItWaitsBeginsNoFileOffAKeyFrame) {
  enum start_point { none, before_taken, after_taken };
  const auto first = packets(5, 1), held = packets(3, 2), after = packets(2, 3), next = packets(4, 4);
  auto joined = first;
  joined.insert(joined.end(), held.begin(), held.end());
  struct row {
    const char* name;
    start_point start;
    uint32_t recording;
    std::vector<std::vector<uint8_t>> files;
  } rows[] = {
      {"stopped: the file ends after what the muxer still held", none, 0, {joined}},
      {"started again before stream 0 took the stop: its chunk is an ordinary split", before_taken, 1,
       {joined, after, next}},
      {"started again after stream 0 took the stop, before the writer reached its chunk: the file ends there and "
       "the next begins at the next cut",
       after_taken, 1, {joined, next}},
  };
  for (const auto& r : rows) {
    record_then_stop(first);
    EXPECT_EQ(config.recording.load(), 1u) << r.name << ": the last frame is still taken";
    if (r.start == before_taken) {
      disk_writer::set_record(1);
      writer_->run_pending();
    }
    // Stream 0's TS output takes the stop once: it flushes its muxer once.
    EXPECT_EQ(disk_writer::end_requested(), r.start != before_taken) << r.name;
    EXPECT_FALSE(disk_writer::end_requested()) << r.name;
    sandbox::clear_journal();
    push(held);  // what stream 0's TS output flushes out of its muxer
    cut();       // and its end-of-file chunk
    if (r.start == after_taken) {
      disk_writer::set_record(1);
      // Only the control duty runs, so the start is seen before the writer reaches the queued
      // end-of-file chunk.
      writer_->control().control_duty();  // the writer's control duty comes first
    }
    push(after);  // a frame that is no key frame
    writer_->run_pending();
    writer_->run_pending();
    EXPECT_EQ(config.recording.load(), r.recording) << r.name;
    if (r.start == none) {
      EXPECT_EQ(sandbox::journal(), (std::vector<std::string>{"sync", "mount -o remount,ro /tmp/disk/"})) << r.name;
    }
    cut();  // a key frame
    push(next);
    writer_->run_pending();
    // The clean stop closes whichever file is open, so `next` is in the last file.
    EXPECT_TRUE(stop_recorder_cleanly());  // closes the last file
    ASSERT_EQ(files().size(), r.files.size()) << r.name;
    for (size_t i = 0; i < r.files.size(); ++i) EXPECT_EQ(contents(i), r.files[i]) << r.name << ": file " << i;
  }
}

TEST_F(recorder, AnOverflowWhileAStopWaitsEndsTheRecordingAndTheNextStartRecords) {
  struct row {
    const char* name;
    bool start_before_its_end;  // before the writer reached the overflow's end of file
  } rows[] = {
      {"started before the writer reached the overflow's end", true},
      {"started after it", false},
  };
  const auto first = packets(5, 1), next = packets(4, 4);
  const std::vector<uint8_t> mib(1 << 20, 0x47);
  for (const auto& r : rows) {
    record_then_stop(first);
    for (int i = 0; i < 10; ++i) push(mib);
    push(packets(1, 5));
    push(packets(1, 6));  // past the limit
    EXPECT_EQ(config.recording.load(), 0u) << r.name;
    EXPECT_EQ(config.slow.load(), 1u) << r.name;
    // Nothing more reaches a file: stream 0's TS output has no reason to flush its muxer.
    for (int write = 0; write < 3; ++write) EXPECT_FALSE(disk_writer::end_requested()) << r.name;
    // Three false answers show that the overflow ended the recording and asked stream 0 for no
    // flush.
    if (r.start_before_its_end) {
      disk_writer::set_record(1);
      writer_->control().control_duty();
    } else {
      writer_->run_pending();
      disk_writer::set_record(1);
    }
    writer_->run_pending();
    writer_->run_pending();
    EXPECT_EQ(config.record.load(), 1u) << r.name;
    EXPECT_EQ(config.recording.load(), 1u) << r.name;
    EXPECT_EQ(config.slow.load(), 0u) << r.name;
    push(packets(2, 7));  // before the first key frame: in no file
    cut();
    push(next);
    writer_->run_pending();
    EXPECT_TRUE(stop_recorder_cleanly());
    ASSERT_EQ(files().size(), 2u) << r.name;
    // The first file holds `first`, the 10 MiB and the single packet taken at the limit. The
    // second holds only what follows the cut.
    EXPECT_EQ(contents(0).size(), first.size() + 10u * (1 << 20) + ts_packet_size) << r.name;
    EXPECT_EQ(contents(1), next) << r.name;
  }
}

TEST_F(recorder, TheSpaceCheckMarksTheDiskFullWhenLowAndClearsItWhenTheSpaceComesBackWhileIdle) {
  // Each offset is the number of MiB added to the reported free space: `low` leaves almost none
  // and `plenty` restores it.
  const long low = -1000000000, plenty = 100000;  // MiB the stand-in's statfs adds
  struct row {
    const char* name;
    bool recording;
    long offset_mb;
    uint32_t full;
  } rows[] = {
      {"little space while idle: full", false, low, 1},
      {"the space back while idle: no longer full", false, plenty, 0},
      {"little space while recording: full, and the recording stops", true, low, 1},
      {"the space back after it: no longer full", false, plenty, 0},
  };
  for (const auto& r : rows) {
    if (r.recording) record(1);
    EXPECT_EQ(config.recording.load(), r.recording ? 1u : 0u) << r.name;
    // The disk node's file holds the folder and offset that set its reported free space.
    sandbox::write("/dev/sda1", folder_ + " " + std::to_string(r.offset_mb) + "\n");
    writer_->run_pending();  // the space duty
    writer_->run_pending();  // a stop it asked for
    EXPECT_EQ(config.full.load(), r.full) << r.name;
    // Recording ends up 0 in every row: the third row stops it, and the other rows never start it.
    EXPECT_EQ(config.recording.load(), 0u) << r.name;
  }
}

TEST_F(recorder, AStopThatStreamZeroNeverAnswersEndsAtTheLastQueuedChunk) {
  // With a 20 ms end wait and stream 0 never sending its end-of-file chunk, the stop ends the file
  // after the last queued chunk.
  fresh_writer(record_file_limit, std::chrono::milliseconds(20));
  record(1);
  cut();
  auto written = packets(4, 1);
  push(written);
  disk_writer::set_record(0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (config.recording.load() != 0 && std::chrono::steady_clock::now() < deadline) writer_->run_pending();
  // The loop polls for up to 10 s. The extra run_pending runs anything queued after recording
  // turned 0.
  writer_->run_pending();
  EXPECT_EQ(config.recording.load(), 0u);
  EXPECT_FALSE(disk_writer::end_requested());
  cut();  // too late: opens nothing
  push(packets(2, 2));
  writer_->run_pending();
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(contents(0), written);
}

TEST_F(recorder, AFailedWriteDropsWhatIsQueuedAndOpensNoFileUntilTheNextStart) {
  struct row {
    const char* name;
    int error;
    bool device_gone;
    size_t remounts;  // read-only remounts after the failure
  } rows[] = {
      {"the disk was pulled (EIO): detached, nothing in the bare folder", EIO, true, 0},
      {"the disk is full (ENOSPC)", ENOSPC, false, 1},
  };
  // The mount directory itself inside the sandbox. After a detach, a write there would land in the
  // bare folder.
  const std::string bare = platform::sandbox_root() + "/tmp/disk";
  for (const auto& r : rows) {
    folder_ = disks_.add_node("/dev/sda1");
    // Each row remounts and makes a new writer, because the previous row left the disk failed or
    // detached.
    ensure_disk_mounted();
    fresh_writer();
    record(1);
    cut();
    auto first = packets(400, 1);  // more than the file's buffer: on the disk at once
    push(first);
    writer_->run_pending();
    platform::set_disk_write_error(r.error);
    if (r.device_gone) disks_.remove_node("/dev/sda1");
    sandbox::clear_journal();
    push(packets(400, 2));  // fails
    // The split queued behind the failed write must not open a file.
    cut();                  // a split queued behind the failed write
    push(packets(4, 3));
    writer_->run_pending();
    writer_->run_pending();
    platform::set_disk_write_error(0);
    EXPECT_EQ(config.recording.load(), 0u) << r.name;
    EXPECT_EQ(config.record.load(), 0u) << r.name;
    ASSERT_EQ(files().size(), 1u) << r.name;
    EXPECT_EQ(contents(0), first) << r.name;
    EXPECT_TRUE(disk_fixture::files_in(bare).empty()) << r.name;
    auto journal = sandbox::journal();
    // EIO with the device gone detaches the disk without a read-only remount, while ENOSPC
    // remounts read-only once.
    EXPECT_EQ(static_cast<size_t>(std::count(journal.begin(), journal.end(), "mount -o remount,ro /tmp/disk/")),
              r.remounts)
        << r.name;
    EXPECT_EQ(platform::is_mount_point(disk_mount_dir), !r.device_gone) << r.name;
  }
}

TEST_F(recorder, AFileEndsBeforeTheSizeLimitAtAChunkBoundary) {
  // A limit of 10 packets with 4-packet chunks: two chunks give 8, a third would give 12, so each
  // file holds 8.
  fresh_writer(10 * ts_packet_size);
  record(1);
  cut();
  for (int i = 0; i < 4; ++i) push(packets(4, static_cast<uint8_t>(i)));
  writer_->run_pending();
  record(0);
  ASSERT_EQ(files().size(), 2u);
  EXPECT_EQ(contents(0).size(), 8 * ts_packet_size);
  EXPECT_EQ(contents(1).size(), 8 * ts_packet_size);
}

TEST_F(recorder, ACleanStopWritesWhatIsQueuedAndLeavesTheDiskReadOnly) {
  record(1);
  cut();
  auto queued = packets(9, 6);
  push(queued);
  sandbox::clear_journal();
  EXPECT_TRUE(stop_recorder_cleanly());
  // After a clean stop the writer is halted, so the record request that follows starts nothing.
  EXPECT_TRUE(writer_->halted());
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(contents(0), queued);
  EXPECT_EQ(sandbox::journal(), (std::vector<std::string>{"sync", "mount -o remount,ro /tmp/disk/"}));
  record(1);
  EXPECT_EQ(config.recording.load(), 0u) << "no recording after the stop";
}

// Uses the writer's own thread, with wait_for polling every 5 ms for up to 10 s.
TEST(recorder_thread, ChunksWakeTheWriterAndTheDutiesRunByTheClock) {
  disk_fixture disks;
  std::string folder = disks.add_node("/dev/sda1");
  ensure_disk_mounted();
  config.group[0].stream[0].http_ts_enable = 1;
  config.group[0].stream[0].venc_codec = 96;
  set_disk_writer(std::make_shared<disk_writer>());
  auto wait_for = [](const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  disk_writer::set_record(1);
  ASSERT_TRUE(wait_for([] { return config.recording.load() == 1; }));
  disk_writer::push(0, nullptr, 0);
  auto bytes = packets(50, 7);
  disk_writer::push(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  // The cut after the data closes the first file, so `last` goes into a second one.
  disk_writer::push(0, nullptr, 0);
  ASSERT_TRUE(wait_for([&] {
    auto names = disk_fixture::files_in(folder);
    return names.size() == 1 && read_file(folder + "/" + names[0]) == bytes;
  }));
  // A clean stop (reboot, SIGTERM) waits for stream 0's last whole frame like any stop.
  bool stopped = false;
  std::thread stopper([&] { stopped = stop_recorder_cleanly(); });
  // end_requested answers true only once, so the latch keeps that answer across later polls.
  bool taken = false;  // stream 0's TS output takes the stop once
  EXPECT_TRUE(wait_for([&] { return taken = taken || disk_writer::end_requested(); }));
  auto last = packets(3, 8);
  disk_writer::push(0, last.data(), static_cast<uint32_t>(last.size()));
  disk_writer::push(0, nullptr, 0);
  // The stopper returns only after stream 0's end-of-file chunk is written.
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(config.recording.load(), 0u);
  auto names = disk_fixture::files_in(folder);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(read_file(folder + "/" + names[1]), last);
  // Stops the disk handling once the writer has halted.
  stop_disk();
}
