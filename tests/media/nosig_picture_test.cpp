/*
 * Tests the no-signal picture path. A planar YUV 4:2:0 file of 1280x720 is read from the working
 * folder and packed into a buffer block as a luma plane followed by interleaved V/U pairs. The
 * picture is then set on a video input group and switched on and off. Each fixture test runs in a
 * fresh temporary folder with media_sim reset, so only the files a test writes there (nosig.yuv,
 * pic.yuv) are what LoadNoSigPic and ReadNoSigPic can find. The tests follow the order StartSys,
 * then load or read, then StartVi, SetNoSigPic and EnableNoSigPic.
 */
#include "media/nosig_picture.h"

#include "media/media_pipeline.h"
#include "platform/media_sdk/media_sim.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uint32_t pic_w = 1280;
constexpr uint32_t pic_h = 720;
// Luma plane size: 1280 * 720 = 921600 bytes.
constexpr size_t luma_size = size_t(pic_w) * pic_h;
// Each 4:2:0 chroma plane is a quarter of the luma, 230400 bytes. A whole picture is therefore
// 921600 + 2 * 230400 = 1382400 bytes, the size the GetBlock error message prints.
constexpr size_t plane_size = luma_size / 4;

// A temporary working folder, left again at the end.
class NosigPicture : public testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable array. The old
  // working directory is saved before chdir so TearDown can go back and then delete the folder.
  void SetUp() override {
    char path[] = "/tmp/nosig-test-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    dir_ = path;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    // LoadNoSigPic opens nosig.yuv by relative name, as its error text shows, so the test folder
    // must be the working directory.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // Clears injected failures and enabled pictures left by an earlier test.
    media_sim::reset();
  }
  void TearDown() override {
    // Runs whether or not the test loaded a picture, so a held block is given back before the
    // system is stopped.
    ReleaseNoSigPic();
    StopSys();
    media_sim::reset();
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    std::filesystem::remove_all(dir_);
  }
  static void write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    FILE* file = fopen(name.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    fclose(file);
  }
  // Builds a full-size planar picture: a luma plane of y, then a whole U plane, then a whole V
  // plane. Each chroma plane holds a single value, so the packed order of U and V can be told
  // apart.
  static std::vector<uint8_t> picture(uint8_t y, uint8_t u, uint8_t v) {
    std::vector<uint8_t> bytes(luma_size, y);
    bytes.insert(bytes.end(), plane_size, u);
    bytes.insert(bytes.end(), plane_size, v);
    return bytes;
  }

  std::string dir_;
  std::string old_cwd_;
};

// The packer writes each row at the stride and leaves the padding bytes untouched. Chroma goes out
// as V,U pairs.
TEST(NosigPicturePacking, InterleavesChromaVFirstAndKeepsRowsAtTheStride) {
  // 4 x 2 picture: luma 1..8, U 0x10 0x11, V 0x20 0x21; stride 6.
  const std::vector<uint8_t> planar = {1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0x11, 0x20, 0x21};
  // Room for stride 6: 6*2 luma bytes plus half that again for chroma gives 18 bytes. It is
  // prefilled with 0xEE to show which bytes the packer skips.
  std::vector<uint8_t> out(6 * 2 * 3 / 2, 0xEE);
  pack_nosig_picture(planar.data(), 4, 2, 6, out.data());
  // Luma rows 1..4 and 5..8 each start a 6-byte row. The single chroma row is V0,U0,V1,U1 =
  // 0x20,0x10,0x21,0x11, followed by two padding bytes.
  const std::vector<uint8_t> expected = {1, 2, 3, 4, 0xEE, 0xEE, 5, 6, 7, 8, 0xEE, 0xEE,
                                         0x20, 0x10, 0x21, 0x11, 0xEE, 0xEE};
  EXPECT_EQ(out, expected);
}

// With no nosig.yuv the load fails with -1 and prints a line naming the file, and SetNoSigPic then
// finds no picture to set.
TEST_F(NosigPicture, AMissingFileIsReportedAndLeavesNoPicture) {
  ASSERT_EQ(StartSys(), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(LoadNoSigPic(), -1);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("]-"), std::string::npos);
  EXPECT_NE(output.find(": open file -> nosig.yuv fail"), std::string::npos) << output;
  EXPECT_EQ(SetNoSigPic(0), -1);
}

TEST_F(NosigPicture, AShortFileIsAFailureAndHoldsNoBlock) {
  ASSERT_EQ(StartSys(), 0);
  std::vector<uint8_t> bytes = picture(16, 128, 128);
  // One byte short of 1382400, so the read of the last plane cannot complete.
  bytes.resize(bytes.size() - 1);
  write_file("nosig.yuv", bytes);
  video_frame_info frame{};
  uint32_t block = 0;
  EXPECT_EQ(ReadNoSigPic("nosig.yuv", pic_w, pic_h, pic_w, frame, block), -1);
  // A zero physical address shows that no block was kept after the failed read.
  EXPECT_EQ(frame.phys_addr[0], 0u);
  // LoadNoSigPic reads the same short nosig.yuv, so it fails as well.
  EXPECT_EQ(LoadNoSigPic(), -1);
  EXPECT_EQ(SetNoSigPic(0), -1);
}

TEST_F(NosigPicture, TheBlockHoldsLumaThenVUPairs) {
  ASSERT_EQ(StartSys(), 0);
  write_file("pic.yuv", picture(0x50, 0x10, 0x20));
  video_frame_info frame{};
  uint32_t block = 0;
  ASSERT_EQ(ReadNoSigPic("pic.yuv", pic_w, pic_h, pic_w, frame, block), 0);
  EXPECT_EQ(frame.width, pic_w);
  EXPECT_EQ(frame.height, pic_h);
  EXPECT_EQ(frame.field, 4);
  EXPECT_EQ(frame.pix_format, pixel_format_yuv420_sp);
  EXPECT_EQ(frame.stride[0], pic_w);
  EXPECT_EQ(frame.stride[1], pic_w);
  // Both planes sit in one block: chroma begins 921600 bytes after luma, and both use the 1280
  // stride.
  EXPECT_EQ(frame.phys_addr[1], frame.phys_addr[0] + luma_size);
  EXPECT_EQ(frame.pool_id, HI_MPI_VB_Handle2PoolId(block));
  const uint8_t* luma = static_cast<const uint8_t*>(frame.virt_addr[0]);
  const uint8_t* chroma = static_cast<const uint8_t*>(frame.virt_addr[1]);
  EXPECT_EQ(luma[0], 0x50);
  EXPECT_EQ(luma[luma_size - 1], 0x50);
  // Walks the 2 * 230400 interleaved chroma bytes two at a time. Each pair must be V (0x20) and
  // then U (0x10).
  for (size_t i = 0; i < 2 * plane_size; i += 2) {
    ASSERT_EQ(chroma[i], 0x20) << i;
    ASSERT_EQ(chroma[i + 1], 0x10) << i;
  }
  // ReadNoSigPic hands the mapping and the block to its caller, so this test unmaps the full
  // 1382400 bytes and releases the block itself.
  HI_MPI_SYS_Munmap(frame.virt_addr[0], pic_w * pic_h * 3 / 2);
  EXPECT_EQ(HI_MPI_VB_ReleaseBlock(block), 0);
}

TEST_F(NosigPicture, NoBufferBlockMeansNoPicture) {
  ASSERT_EQ(StartSys(), 0);
  write_file("nosig.yuv", picture(16, 128, 128));
  // Makes the buffer-pool call return -1 while the file itself is fine.
  media_sim::fail_call("HI_MPI_VB_GetBlock", -1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(LoadNoSigPic(), -1);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("HI_MPI_VB_GetBlock err! size:1382400"), std::string::npos) << output;
  EXPECT_EQ(SetNoSigPic(0), -1);
  // The injected failure hits only that call. Because the failed load kept nothing, this retry
  // gets a block and succeeds.
  EXPECT_EQ(LoadNoSigPic(), 0);  // the next pass tries again
}

TEST_F(NosigPicture, IsSetOnTheGroupInputAndSwitchedOnAndOff) {
  ASSERT_EQ(StartSys(), 0);
  write_file("nosig.yuv", picture(16, 128, 128));
  ASSERT_EQ(LoadNoSigPic(), 0);
  // A second load while a picture is held returns 0 without taking another block.
  ASSERT_EQ(LoadNoSigPic(), 0);  // already held: nothing more taken
  config.group[3].vi_cap_width = 640;
  config.group[3].vi_cap_height = 360;
  config.group[3].vi_cap_framerate = 30;
  // The input must be running before SetNoSigPic, since the picture is set on the group's input.
  ASSERT_EQ(StartVi(3, config.group[3], config.group[3].stream[0], config), 0);
  ASSERT_EQ(SetNoSigPic(3), 0);
  EXPECT_EQ(EnableNoSigPic(3), 0);
  EXPECT_TRUE(media_sim::user_picture_enabled(3));
  EXPECT_EQ(DisableNoSigPic(3), 0);
  EXPECT_FALSE(media_sim::user_picture_enabled(3));
  EXPECT_EQ(EnableNoSigPic(3), 0);
  // After StopVi the picture counts as disabled, so a later start has to enable it again.
  StopVi(3, config.group[3]);  // stopping the input takes the picture off
  EXPECT_FALSE(media_sim::user_picture_enabled(3));
  EXPECT_EQ(ReleaseNoSigPic(), 0);
  // Once the picture is released, there is nothing left to set on the input.
  EXPECT_EQ(SetNoSigPic(3), -1);
}

TEST_F(NosigPicture, KeepsTheEncoderFedWhileTheInputHasNoSignal) {
  constexpr int group = 5;
  // Group 5's input reports no signal (first field false), so the encoder gets no frames until the
  // picture is enabled.
  media_sim::set_input(group, media_sim::input_format{false, 640, 360, 30, false});
  ASSERT_EQ(StartSys(), 0);
  write_file("nosig.yuv", picture(16, 128, 128));
  ASSERT_EQ(LoadNoSigPic(), 0);
  group_config& input = config.group[group];
  input.vi_cap_x = input.vi_cap_y = 0;
  input.vi_cap_width = 640;
  input.vi_cap_height = 360;
  input.vi_cap_framerate = 30;
  stream_config& stream = input.stream[1];
  stream.venc_codec = 96;
  stream.venc_rc_mode = 0;
  stream.venc_gop = 30;
  stream.venc_bitrate = 500;
  stream.venc_width = 320;
  stream.venc_height = 180;
  stream.venc_framerate = 30;
  config.max_qp = 40;
  config.min_qp = 10;
  ASSERT_EQ(StartVi(group, input, input.stream[0], config), 0);
  ASSERT_EQ(SetNoSigPic(group), 0);
  ASSERT_EQ(StartVenc(group, 1, input, stream, config), 0);
  // Encoder channel for group 5, stream 1: 2 * 5 + 1 = 11.
  const int chn = 2 * group + 1;
  // Counts frames encoded on the channel during a sleep of ms milliseconds.
  auto frames_after = [chn](int ms) {
    const uint64_t before = media_sim::frames_encoded(chn);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return media_sim::frames_encoded(chn) - before;
  };
  // The first 100 ms are thrown away so frames already in flight do not count against the
  // no-signal check.
  frames_after(100);
  EXPECT_EQ(frames_after(300), 0u) << "no signal, no picture: nothing to encode";
  ASSERT_EQ(EnableNoSigPic(group), 0);
  // Frames come once the encoder is open, which takes its time on a loaded machine.
  const uint64_t before = media_sim::frames_encoded(chn);
  bool fed = false;
  // Polls every 25 ms for at most 400 rounds, about 10 s, and stops at the first new frame.
  for (int i = 0; i < 400 && !fed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    fed = media_sim::frames_encoded(chn) > before;
  }
  EXPECT_TRUE(fed) << "the no-signal picture keeps the stream going";
  StopVenc(group, 1);
  StopVi(group, input);
}

}  // namespace
