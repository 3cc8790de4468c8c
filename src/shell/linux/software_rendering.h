#pragma once
// Platform quirk: WebKitGTK composites the page with OpenGL even where the only OpenGL is Mesa's
// software rasteriser (llvmpipe: no GPU, a virtual machine, Xvfb). There every frame is painted
// and composited on the CPU through GL, several times slower than WebKit's own CPU drawing: a
// session view streaming a reply drew 54 ms frames with it and 10 ms without, and switching
// sessions took 76 ms instead of 22 ms (WebKitGTK 2.50, 2 cores, Xvfb).
// Remove when WebKitGTK itself stops compositing through a software GL driver.
#include <string>

namespace shell {

// Whether this machine offers a GPU to draw with: a DRM render node in `dri_folder`, and
// software GL not forced through LIBGL_ALWAYS_SOFTWARE.
bool gpu_rendering_available(const std::string& dri_folder = "/dev/dri");

}  // namespace shell
