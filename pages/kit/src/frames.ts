// Resolves once the page's next frame has been drawn: a change made before the call is then on the
// screen, for the program to capture or hide the window over.
export function afterNextPaint(): Promise<void> {
  return new Promise((painted) => requestAnimationFrame(() => requestAnimationFrame(() => painted())));
}
