#pragma once
// What one job asks of the matting: the size of what is written, the segmentation and the
// mask's refinements, the edge colours, the temporal smoothing, and what is written. A plain
// value, handed to every function that reads any of it, so that jobs with different settings
// can run side by side in one process.
#include <cstdint>
#include <optional>
#include <string>

#include "imaging/context.h"

struct Settings {
  // How a picture is brought to the size asked for: stretched to it; kept in shape inside it,
  // with transparent bars; or kept in shape over all of it, cropped about the centre.
  enum class Fit { stretch, contain, cover };

  // The size written; a side below 1 asks for none (the picture's own, a video's default).
  std::int64_t width = 0, height = 0;
  // Softening of the mask's edge (a Gaussian sigma) and its shrinking, in output pixels;
  // neither is applied unless it is greater than 0.
  double feather = 1.5, erode = 1.0;
  // "person" finds persons only; any other value every foreground subject.
  std::string mode = "subject";
  // Whether the edge colours are cleaned of the background's.
  bool decontaminate = true;
  // Video only: the previous frame's weight in each mask, 0 (off) to 0.95.
  double smooth = 0.3;
  // The mask alone is written, instead of the cut-out.
  bool maskOnly = false;
  // "#rrggbb" or a picture file that the cut-out is put over; empty for none.
  std::string background{};
  Fit fit = Fit::stretch;
  // Still pictures: cut to the subject's box and this many pixels around it; below 0, not cut.
  std::int64_t trim = -1;
  // The format of pictures written where no file name says it (a folder's outputs, standard
  // output); nothing for PNG.
  std::optional<imaging::FileFormat> format{};
};
