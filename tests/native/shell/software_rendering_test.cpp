/*
 * Checks that GPU rendering counts as available only while the given device folder holds a render
 * node and LIBGL_ALWAYS_SOFTWARE does not force software GL. One folder is filled step by step, so
 * each expectation rests on the files made before it.
 */
#include "shell/linux/software_rendering.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "test_home.h"

namespace fs = std::filesystem;

TEST(SoftwareRendering, AGpuIsARenderNode) {
  const fs::path dri = test_home() / "dri";
  fs::create_directories(dri);
  EXPECT_FALSE(shell::gpu_rendering_available((test_home() / "no-dri").string())) << "no /dev/dri at all";
  EXPECT_FALSE(shell::gpu_rendering_available(dri.string())) << "an empty /dev/dri";
  std::ofstream(dri / "card0").put('\0');
  EXPECT_FALSE(shell::gpu_rendering_available(dri.string())) << "a display device without a render node";
  std::ofstream(dri / "renderD128").put('\0');
  EXPECT_TRUE(shell::gpu_rendering_available(dri.string()));

  for (const char* value : {"1", "true"}) {
    setenv("LIBGL_ALWAYS_SOFTWARE", value, 1);
    EXPECT_FALSE(shell::gpu_rendering_available(dri.string())) << "software GL forced with " << value;
  }
  // The render node is still there, so this shows that the variable's value decides, not its mere
  // presence.
  setenv("LIBGL_ALWAYS_SOFTWARE", "0", 1);
  EXPECT_TRUE(shell::gpu_rendering_available(dri.string()));
  unsetenv("LIBGL_ALWAYS_SOFTWARE");
}
