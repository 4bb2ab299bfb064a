// Number texts of the account tab's usage block.

// Digit grouping with commas, whole numbers: 1234567 → "1,234,567".
export function groupedCount(value: number): string {
  if (!Number.isFinite(value)) return '0';
  return new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 }).format(Math.round(value));
}

// "$" and four decimals: 0.5 → "$0.5000".
export function costText(value: number): string {
  return '$' + (Number.isFinite(value) ? value : 0).toFixed(4);
}

// A flow's passing message: a catalog text with its suffix, or a text as it is.
export function flowText(t: (key: string) => string, m: { messageKey: string; suffix: string; message: string }): string {
  if (m.message) return m.message;
  return m.messageKey ? t(m.messageKey) + m.suffix : '';
}
