// The separable Gaussian blur of a region's RGBA pixels. The region's own edge pixels stand in for
// anything beyond it, so nothing outside the region bleeds in; each pass is stored as 8 bits.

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

// One pass along rows (step 4 within a row) or columns (step 4 × width).
function pass(src: Uint8ClampedArray, width: number, height: number, kernel: Float64Array, horizontal: boolean): Uint8ClampedArray {
  const out = new Uint8ClampedArray(src.length);
  const radius = (kernel.length - 1) / 2;
  const lines = horizontal ? height : width;
  const length = horizontal ? width : height;
  const stride = horizontal ? 4 : width * 4;
  const lineStep = horizontal ? width * 4 : 4;
  for (let line = 0; line < lines; line++) {
    const base = line * lineStep;
    for (let at = 0; at < length; at++) {
      let r = 0;
      let g = 0;
      let b = 0;
      let a = 0;
      for (let k = -radius; k <= radius; k++) {
        const from = Math.min(Math.max(at + k, 0), length - 1);
        const i = base + from * stride;
        const w = kernel[k + radius];
        r += src[i] * w;
        g += src[i + 1] * w;
        b += src[i + 2] * w;
        a += src[i + 3] * w;
      }
      const o = base + at * stride;
      out[o] = r;
      out[o + 1] = g;
      out[o + 2] = b;
      out[o + 3] = a;
    }
  }
  return out;
}

export function blurPixels(pixels: Uint8ClampedArray, width: number, height: number, radius = BLUR_RADIUS): Uint8ClampedArray {
  const kernel = gaussianKernel(radius);
  return pass(pass(pixels, width, height, kernel, true), width, height, kernel, false);
}
