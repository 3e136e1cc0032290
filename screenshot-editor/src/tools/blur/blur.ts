// The separable Gaussian blur of a region's RGBA pixels. The region's own edge pixels stand in for
// anything beyond it, so nothing outside the region bleeds in; each pass is stored as 8 bits.
// Every output value is the sum of its taps in kernel order, so the result does not depend on how
// the rows are split between workers.

export const BLUR_RADIUS = 30;

export function gaussianKernel(radius: number): Float64Array {
  const sigma = radius / 3;
  const weights = new Float64Array(2 * radius + 1);
  let sum = 0;
  for (let i = 0; i <= 2 * radius; i++) {
    weights[i] = Math.exp(-((i - radius) ** 2) / (2 * sigma * sigma)) / Math.sqrt(Math.PI * 2 * sigma * sigma);
    sum += weights[i];
  }
  for (let i = 0; i < weights.length; i++) weights[i] /= sum;
  return weights;
}

// Taps one padded line (its end pixels repeated `radius` times on each side) into `out`, from
// `at` on with the given step between pixels; each channel is summed in kernel order.
function tapLine(line: Float64Array, length: number, kernel: Float64Array, out: Uint8ClampedArray, at: number, step: number): void {
  const taps = kernel.length;
  for (let x = 0; x < length; x++) {
    let r = 0;
    let g = 0;
    let b = 0;
    let a = 0;
    for (let k = 0, p = x * 4; k < taps; k++, p += 4) {
      const w = kernel[k];
      r += line[p] * w;
      g += line[p + 1] * w;
      b += line[p + 2] * w;
      a += line[p + 3] * w;
    }
    const o = at + x * step;
    out[o] = r;
    out[o + 1] = g;
    out[o + 2] = b;
    out[o + 3] = a;
  }
}

// Copies `length` pixels from `at` on, `step` apart, into `line` with the end pixels repeated.
function padLine(src: Uint8ClampedArray, at: number, step: number, length: number, radius: number, line: Float64Array): void {
  for (let x = -radius; x < length + radius; x++) {
    const i = at + Math.min(Math.max(x, 0), length - 1) * step;
    const p = (x + radius) * 4;
    line[p] = src[i];
    line[p + 1] = src[i + 1];
    line[p + 2] = src[i + 2];
    line[p + 3] = src[i + 3];
  }
}

// The rows `from`..`to` of a region of `height` rows blurred, as 8-bit RGBA. `pixels` holds the
// rows from `first` on and must reach `radius` rows beyond both ends (or the region's edge).
export function blurRows(
  pixels: Uint8ClampedArray,
  width: number,
  height: number,
  first: number,
  from: number,
  to: number,
  radius = BLUR_RADIUS,
): Uint8ClampedArray {
  const kernel = gaussianKernel(radius);
  const stride = width * 4;
  const rows = pixels.length / stride;
  const line = new Float64Array((Math.max(width, height) + 2 * radius) * 4);

  // Along each held row.
  const across = new Uint8ClampedArray(pixels.length);
  for (let row = 0; row < rows; row++) {
    padLine(pixels, row * stride, 4, width, radius, line);
    tapLine(line, width, kernel, across, row * stride, 4);
  }

  // Down each column, over the held rows; beyond the region's edge its edge row repeats.
  const out = new Uint8ClampedArray((to - from) * stride);
  const top = Math.max(0, from - radius);
  const bottom = Math.min(height, to + radius);
  const span = to - from;
  for (let x = 0; x < width; x++) {
    const at = (top - first) * stride + x * 4;
    // Padding beyond the held rows repeats the region's edge, which the held rows then contain.
    padLine(across, at, stride, bottom - top, radius, line);
    // The held span starts at `top`: the taps for row `from` start `from - top` pixels in.
    const shift = (from - top) * 4;
    tapLine(shift === 0 ? line : line.subarray(shift), span, kernel, out, x * 4, stride);
  }
  return out;
}

export function blurPixels(pixels: Uint8ClampedArray, width: number, height: number, radius = BLUR_RADIUS): Uint8ClampedArray {
  return blurRows(pixels, width, height, 0, 0, height, radius);
}
