// Window placement, beta versions and the speed and retention rules of the controller root.
import { describe, expect, it } from 'vitest';
import { createDefaultSettings, repairSettings } from '../settings/defaults';
import { retentionDaysOf, speedFactorOf } from './ControllerRoot';
import { centreOn, geometryIsVisibleOn, isBetaVersion } from './windowRules';

const monitor = { x: 0, y: 0, width: 1920, height: 1080 };

describe('placement', () => {
  it.each([
    [{ x: -100, y: 10 }, false],
    [{ x: -50, y: 10 }, true],
    [{ x: 100, y: -50 }, false],
    [{ x: 1919, y: 1079 }, true],
    [{ x: 1920, y: 10 }, false],
  ])('window at %j visible: %s', (corner, visible) => {
    expect(geometryIsVisibleOn(corner, [monitor])).toBe(visible);
  });

  it('centres and clamps onto the monitor', () => {
    expect(centreOn({ x: 1920, y: 0, width: 1280, height: 720 }, { width: 420, height: 641 })).toEqual({ x: 2350, y: 40 });
    expect(centreOn(monitor, { width: 3000, height: 2000 })).toEqual({ x: 0, y: 0 });
  });
});

describe('isBetaVersion', () => {
  it.each([
    ['2.1.0', false],
    ['', false],
    ['2.1.0-beta', true],
    ['2.1.0-beta.3', true],
    ['2.1.0-rc.1-b2', true],
    ['2.1.0-alphabet', false],
    ['2.1.0b1', true],
    ['2.1.0b', true],
    [' 2.1.0-BETA+build.5 ', true],
    ['2.1.0+beta', false],
  ])('%j: %s', (version, beta) => {
    expect(isBetaVersion(version)).toBe(beta);
  });
});

describe('controller rules', () => {
  it('only takes the offered tempos and turns "forever" into no limit', () => {
    const platform = { showWindow: 'Alt+5', primaryModifier: 'ctrl' };
    const s = (recording: unknown, history: unknown) => repairSettings({ recording, history }, platform);
    expect(speedFactorOf(s({ speedFactor: 1.25 }, {}))).toBe(1.25);
    expect(speedFactorOf(s({ speedFactor: 1.3 }, {}))).toBe(1);
    expect(retentionDaysOf(s({}, { retentionDays: 'forever' }))).toBeNull();
    expect(retentionDaysOf(createDefaultSettings())).toBe(30);
  });
});
