// Tick labels of the charts' time axes.

/**
 * Seconds on a time axis whose ticks are `incr` seconds apart, with as many decimals as that spacing
 * needs, so that neighbouring ticks never read the same ("-3s", "-3s" for -3.5 and -3).
 */
export function secondsTicks(values: number[], incr: number): string[] {
  const decimals = !(incr > 0) || incr >= 1 ? 0 : Math.min(3, Math.ceil(-Math.log10(incr) - 1e-9));
  return values.map((v) => {
    const text = v.toFixed(decimals);
    // No "-0s" for the tick at zero.
    return (Number(text) === 0 ? (0).toFixed(decimals) : text) + "s";
  });
}
