// The media SDK stand-in's system side: readiness, video buffers, injected
// failures and the simulated input's frame ticks.
#include <gtest/gtest.h>

#include "platform/media_sdk/hi_mpi.h"
#include "platform/media_sdk/media_sim.h"
#include "platform/media_sdk_rig.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace {

// Every test starts and ends with a reset, so simulator state set by one test never reaches the
// next.
class MediaSdkSys : public testing::Test {
 protected:
  void SetUp() override { media_sim::reset(); }
  void TearDown() override { media_sim::reset(); }
};

// The second field of /proc/self/statm is resident pages, and multiplying by 4 gives KiB for 4 KiB
// pages. The result is 0 if the file cannot be opened or parsed.
long resident_kib() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f && std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  if (f) std::fclose(f);
  return resident * 4;
}

// Each row must give its own module's not-ready code before start_system. After it, the call may
// still fail for other reasons, but not as not-ready. After SYS_Exit, the system answers not-ready
// again.
TEST_F(MediaSdkSys, CallsBeforeSystemInitAnswerNotReady) {
  vi_dev_attr dev{};
  vpss_grp_attr grp{1920, 1200, pixel_format_yuv420_sp, 0, 0, 0, 0, 0, 0, {0, 0}};
  venc_chn_attr venc = rig::encoder_attr({});
  aenc_chn_attr aenc{payload_lpcm, 1024, 30, nullptr};
  rgn_attr rgn{rgn_overlay, pixel_format_argb1555, {64, 64}, 0};
  mpp_chn a = rig::chn(mod_vi, 0, 0), b = rig::chn(mod_vpss, 0, 0);
  struct row {
    const char* call;
    std::function<int32_t()> run;
    sdk_err_module module;
  } rows[] = {
      {"SYS_Bind", [&] { return HI_MPI_SYS_Bind(&a, &b); }, sdk_mod_sys},
      {"VI_SetDevAttr", [&] { return HI_MPI_VI_SetDevAttr(0, &dev); }, sdk_mod_vi},
      {"VPSS_CreateGrp", [&] { return HI_MPI_VPSS_CreateGrp(0, &grp); }, sdk_mod_vpss},
      {"VENC_CreateChn", [&] { return HI_MPI_VENC_CreateChn(0, &venc); }, sdk_mod_venc},
      {"AENC_CreateChn", [&] { return HI_MPI_AENC_CreateChn(0, &aenc); }, sdk_mod_aenc},
      {"AI_Enable", [&] { return HI_MPI_AI_Enable(0); }, sdk_mod_ai},
      {"RGN_Create", [&] { return HI_MPI_RGN_Create(0, &rgn); }, sdk_mod_rgn},
  };
  for (const auto& r : rows) EXPECT_EQ(r.run(), sdk_error(r.module, sdk_err_not_ready)) << r.call;
  ASSERT_EQ(rig::start_system(), 0);
  for (const auto& r : rows) EXPECT_NE(r.run(), sdk_error(r.module, sdk_err_not_ready)) << r.call;
  ASSERT_EQ(HI_MPI_SYS_Exit(), 0);
  // Exit leaves no encoder channel 0, including any that the VENC_CreateChn row made.
  EXPECT_FALSE(media_sim::venc_channel_exists(0));
  EXPECT_EQ(rows[0].run(), sdk_error(sdk_mod_sys, sdk_err_not_ready));
}

TEST_F(MediaSdkSys, VideoBuffersComeFromTheFittingPoolAndAreAllocatedOnlyWhenTaken) {
  long before = resident_kib();
  // Configuring about 650 MB of pools must grow resident memory by less than 20 MiB, because
  // blocks get memory only when taken.
  ASSERT_EQ(rig::start_system(), 0);  // ~650 MB configured
  EXPECT_LT(resident_kib() - before, 20 * 1024);
  struct row {
    uint64_t size;
    uint32_t pool;
  } rows[] = {{1280 * 720 * 3 / 2, 1}, {700, 4}, {1920 * 1200 * 3 / 2, 0}, {320 * 240, 3}};
  for (const auto& r : rows) {
    uint32_t block = HI_MPI_VB_GetBlock(vb_invalid_pool, r.size, nullptr);
    ASSERT_NE(block, vb_invalid_handle) << r.size;
    EXPECT_NE(block, 0u);
    EXPECT_EQ(HI_MPI_VB_Handle2PoolId(block), r.pool) << r.size;
    uint64_t phys = HI_MPI_VB_Handle2PhysAddr(block);
    auto* mem = static_cast<uint8_t*>(HI_MPI_SYS_Mmap(phys, uint32_t(r.size)));
    ASSERT_NE(mem, nullptr);
    // Writing the last byte checks that the whole requested size is mapped.
    mem[r.size - 1] = 1;
    EXPECT_EQ(HI_MPI_SYS_Munmap(mem, uint32_t(r.size)), 0);
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(block), 0);
    // A second release of the same handle is refused.
    EXPECT_NE(HI_MPI_VB_ReleaseBlock(block), 0);
  }
  // 1920*1200*2 is larger than the biggest pool, so no block is given.
  EXPECT_EQ(HI_MPI_VB_GetBlock(vb_invalid_pool, 1920 * 1200 * 2, nullptr), vb_invalid_handle);
  // Only addresses of taken blocks can be mapped.
  EXPECT_EQ(HI_MPI_SYS_Mmap(0x1000, 16), nullptr);
}

TEST_F(MediaSdkSys, InjectedFailuresHitTheNamedCallTheGivenNumberOfTimes) {
  ASSERT_EQ(rig::start_system(), 0);
  ASSERT_EQ(rig::start_group(0, 320, 180), 0);
  ASSERT_EQ(rig::start_encoder(0, 0, {}), 0);
  const int32_t code = sdk_error(sdk_mod_venc, sdk_err_unexist);
  media_sim::fail_call("HI_MPI_VENC_GetFd", code, 2);
  // GetBlock returns a handle, so an injected failure shows as vb_invalid_handle whatever code is
  // given, here 0.
  media_sim::fail_call("HI_MPI_VB_GetBlock", 0, 1);
  EXPECT_EQ(HI_MPI_VENC_GetFd(0), code);
  EXPECT_EQ(HI_MPI_VENC_GetChnAttr(0, nullptr), sdk_error(sdk_mod_venc, sdk_err_null_ptr));  // other calls untouched
  EXPECT_EQ(HI_MPI_VENC_GetFd(0), code);
  // The count of 2 is used up, so the third call succeeds. The GetChnAttr call between them did
  // not consume a count.
  EXPECT_GE(HI_MPI_VENC_GetFd(0), 0);
  EXPECT_EQ(HI_MPI_VB_GetBlock(vb_invalid_pool, 100, nullptr), vb_invalid_handle);
  media_sim::fail_call("HI_MPI_VENC_Query", code, 5);
  // Clearing drops the five pending Query failures before any Query is made.
  media_sim::clear_failures();
  venc_chn_stat stat{};
  EXPECT_EQ(HI_MPI_VENC_Query(0, &stat), 0);
}

TEST_F(MediaSdkSys, InputTicksOnlyWhileTheChannelIsEnabledAndHasASignal) {
  // The input is set before system init and still applies once the group starts.
  media_sim::set_input(0, {true, 640, 360, 50, false});
  ASSERT_EQ(rig::start_system(), 0);
  vi_chn_stat stat{};
  EXPECT_NE(HI_MPI_VI_Query(0, &stat), 0);  // channel not enabled yet
  ASSERT_EQ(rig::start_group(0, 640, 360), 0);
  // Ticks counted over `ms`, and the ticks that many seconds at `rate` make.
  auto ticks_over = [&](int ms, double rate, double& expected) {
    vi_chn_stat a{}, b{};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(HI_MPI_VI_Query(0, &a), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    EXPECT_EQ(HI_MPI_VI_Query(0, &b), 0);
    // The expected count uses the measured elapsed time, not the nominal ms, so sleep overshoot
    // does not skew the check. For example, 200 ms at 50 fps expects about 10 ticks, with a
    // tolerance of 2.
    expected = rate * std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Keeps the second query so the caller can check frame rate and size.
    stat = b;
    return double(b.int_count - a.int_count);
  };
  double expected = 0;
  double ticks = ticks_over(200, 50, expected);
  EXPECT_NEAR(ticks, expected, 2);
  EXPECT_EQ(stat.frame_rate, 50u);
  EXPECT_EQ(stat.pic_width, 640u);
  EXPECT_EQ(stat.pic_height, 360u);
  media_sim::set_signal(0, false);
  // With no signal, no ticks are counted and the reported frame rate drops to 0.
  EXPECT_EQ(ticks_over(100, 0, expected), 0);
  EXPECT_EQ(stat.frame_rate, 0u);
  // A new input format is taken up by the running channel without restarting it.
  media_sim::set_input(0, {true, 1920, 1080, 25, true});
  ticks = ticks_over(200, 25, expected);
  EXPECT_NEAR(ticks, expected, 2);

  // The user picture: shown while enabled, and the channel cannot stop under it.
  ASSERT_NE(rig::set_user_picture(0, 16, 128, 128), vb_invalid_handle);
  EXPECT_TRUE(media_sim::user_picture_enabled(0));
  EXPECT_NE(HI_MPI_VI_DisableChn(0), 0);
  ASSERT_EQ(HI_MPI_VI_DisableUserPic(0), 0);
  EXPECT_FALSE(media_sim::user_picture_enabled(0));
  EXPECT_EQ(HI_MPI_VI_DisableChn(0), 0);
}

}  // namespace
