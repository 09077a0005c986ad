import { describe, expect, it } from 'vitest';
import type { Monitor, Point, Size } from '../../bridge/operations';
import { centredOn, isOnScreen, keepOnScreen, type WindowPlacementApi } from './placement';

const monitor = (x: number, y: number, width: number, height: number): Monitor => ({
  position: { x, y },
  size: { width, height },
  workArea: { position: { x, y }, size: { width, height } },
  scaleFactor: 1,
});
const primary = monitor(0, 0, 1920, 1080);
const right = monitor(1920, 0, 1280, 1024);

describe('on-screen rule', () => {
  it.each([
    [{ x: 100, y: 100 }, true],
    [{ x: -60, y: 100 }, true], // 60 px left of the edge still counts
    [{ x: -90, y: 100 }, false],
    [{ x: 100, y: -40 }, true],
    [{ x: 100, y: -41 }, false],
    [{ x: 1920, y: 10 }, true], // on the second monitor
    [{ x: 3200, y: 10 }, false],
    [{ x: 100, y: 1080 }, false],
  ])('%o is on screen: %s', (position, expected) => {
    expect(isOnScreen(position, [primary, right])).toBe(expected);
  });

  it('centres and clamps within the monitor', () => {
    expect(centredOn({ width: 420, height: 640 }, right)).toEqual({ x: 1920 + 430, y: 192 });
    // A window larger than the monitor keeps its top-left corner on it.
    expect(centredOn({ width: 3000, height: 2000 }, right)).toEqual({ x: 1920, y: 0 });
  });
});

function fakeWindow(position: Point, size: Size, monitors: Monitor[], cursor: Point) {
  const moves: Point[] = [];
  const api: WindowPlacementApi = {
    cursorPosition: async () => cursor,
    monitorFromPoint: async (x, y) =>
      monitors.find((m) => x >= m.position.x && x < m.position.x + m.size.width && y >= m.position.y && y < m.position.y + m.size.height) ?? null,
    availableMonitors: async () => monitors,
    outerPosition: async () => position,
    outerSize: async () => size,
    setPosition: async (p) => {
      moves.push(p);
    },
  };
  return { api, moves };
}

describe('keepOnScreen', () => {
  it('moves a window left on a disconnected monitor to the centre of the cursor monitor', async () => {
    const { api, moves } = fakeWindow({ x: 2500, y: 300 }, { width: 420, height: 640 }, [primary], { x: 50, y: 50 });
    expect(await keepOnScreen(api)).toBe(true);
    expect(moves).toEqual([{ x: 750, y: 220 }]);
  });

  it('leaves a window that is on screen alone', async () => {
    const { api, moves } = fakeWindow({ x: -60, y: 0 }, { width: 420, height: 640 }, [primary], { x: 50, y: 50 });
    expect(await keepOnScreen(api)).toBe(false);
    expect(moves).toEqual([]);
  });
});
