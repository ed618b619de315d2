#pragma once
// The matte engine: from a picture to its subject's mask, from picture and mask to the
// cut-out, and the temporal smoothing of video masks. Every function only describes lazy
// image operations (segmentation aside); pixels are computed when the caller renders.
//
// A mask image is grey and opaque over the work rectangle (origin (0, 0), the output size):
// 1 is subject, 0 background, soft values between; it reads 0 outside its extent.
#include <cstdint>
#include <optional>
#include <vector>

#include "imaging/context.h"
#include "imaging/image.h"
#include "matte/settings.h"

using imaging::Image;
using imaging::Rect;

// How the tool renders: straight alpha out. A constant, so any thread may render with it.
inline const imaging::Context ctx({.outputPremultiplied = false});

// Transparent black of infinite extent; its users crop it to their own rectangle.
const Image& clearColor();

// Loads the segmentation that settings.mode selects, so that no frame pays for it. Throws
// segmentation::SetupError when its runtime or models are missing.
void prepareMask(const Settings& settings);

// The subject's mask, fitted to rect and eroded and feathered as the settings say; nothing
// when no subject is found. The picture covers rect. Throws segmentation::SetupError when
// the segmentation's runtime or models are missing.
std::optional<Image> rawMask(const Image& picture, const Rect& rect, const Settings& settings);
// The refinement rawMask applies to a segmentation's mask (any size, values 0..1): stretched
// to rect, eroded and feathered as the settings say. Opaque grey over rect.
Image refinedMask(Image mask, const Rect& rect, const Settings& settings);

// The mask kept inside area and 0 in the rest of rect: where the picture does not reach (the
// bars around a picture fitted inside the frame) there is no subject.
Image confined(const Image& mask, const Rect& area, const Rect& rect);

// The picture with its opacity multiplied by the mask (after decontamination when the
// settings ask for it): the subject over full transparency, extent rect.
Image cut(const Image& picture, const Image& mask, const Rect& rect, const Settings& settings);

// What is written for a picture and its final mask, as the settings ask: the cut-out; the
// mask itself (maskOnly); or, given a backdrop (the background fitted to rect), the cut-out
// over it, opaque.
Image matted(const Image& picture, const Image& mask, const Rect& rect, const std::optional<Image>& backdrop,
             const Settings& settings);

// A background picture scaled to cover rect, centred, and made opaque (over black).
Image covering(const Image& background, const Rect& rect);

// The picture with the background's colour bled into its soft edge replaced by colour spread
// outward from the subject's solid core. Colours only: opacity stays the picture's own.
Image decontaminated(const Image& picture, const Image& mask, const Rect& rect);

// Straight colour times a plus b, opacity 1.
Image affine(const Image& image, double a, double b);
// Every component clamped to 0..1.
Image clamp01(const Image& image);

// The image's colour with alpha x everywhere: weights that add up to 1 sum to a weighted mean.
Image weighted(const Image& image, double x);
// The current mask steadied by the previous one: blended with weight s on the past where the
// two differ by 0.4 or less, fresh where they differ by 0.6 or more, linear between.
Image smoothed(const Image& current, const Image& prev, double s, const Rect& rect);

// Storage for one final mask of a video frame: room for width x height RGBA half floats, of
// which an opaque grey mask uses a quarter. Nothing when the memory cannot be had.
using MaskBuffer = std::vector<std::uint16_t>;
std::optional<MaskBuffer> maskBuffer(std::int64_t width, std::int64_t height);
// The mask rendered into the buffer and read back from it, with the same values: the next
// frame's smoothing then reaches back to this frame only, however long the video.
// rect: (0, 0, the buffer's width, its height).
Image storedMask(const Image& mask, MaskBuffer& buffer, const Rect& rect);
