// The rotate handle's arrow: where its head sits and which way it points, for any centre.
import { describe, expect, it } from "vitest";
import { ROTATE_HANDLE, rotateArrow } from "../../../screenshot-editor/src/tools/select/rotate-handle";

describe("rotate handle arrow", () => {
  const deg = (r: number) => (r * 180) / Math.PI;
  const angleOf = (dx: number, dy: number) => ((deg(Math.atan2(dy, dx)) % 360) + 360) % 360;

  it.each([
    [0, 0],
    [7, 7],
    [-40.5, 120.25],
  ])("centred on (%d, %d): tip on the arc's end, two 5-px barbs 30° either side of the way back", (cx, cy) => {
    const { tip, barbs } = rotateArrow(cx, cy);
    expect(Math.hypot(tip.x - cx, tip.y - cy)).toBeCloseTo(ROTATE_HANDLE.arcRadius, 9);
    expect(angleOf(tip.x - cx, tip.y - cy)).toBeCloseTo(324, 9);
    // Drawn clockwise, the arc ends heading 54°; its head points back along 234°.
    const back = [barbs[0], barbs[1]].map((b) => angleOf(b.x - tip.x, b.y - tip.y)).sort((a, b) => a - b);
    expect(back[0]).toBeCloseTo(204, 9);
    expect(back[1]).toBeCloseTo(264, 9);
    for (const b of barbs) expect(Math.hypot(b.x - tip.x, b.y - tip.y)).toBeCloseTo(5, 9);
  });

  it("the head lies on the arc's side of the tip, within the disc", () => {
    const { tip, barbs } = rotateArrow(0, 0);
    for (const b of barbs) expect(Math.hypot(b.x, b.y)).toBeLessThan(ROTATE_HANDLE.radius);
    // Behind the tip means anticlockwise of it: a smaller angle than 324° on the arc.
    const mid = { x: (barbs[0].x + barbs[1].x) / 2, y: (barbs[0].y + barbs[1].y) / 2 };
    expect(angleOf(mid.x, mid.y)).toBeLessThan(angleOf(tip.x, tip.y));
  });
});
