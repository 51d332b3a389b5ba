import { fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../../test/fakeBridge';
import { chips, elapsedText, statusLine } from '../progress';
import { setLocale, translate } from '../i18n';
import type { BatchProgress } from '../types';
import ProgressDialog from './ProgressDialog.svelte';

// Two files; the first is upscaled in four tiles. Recorded in the order the back end sends them.
const STREAM: BatchProgress[] = [
  { processed: 0, total: 2, successes: 0, failures: 0, current_file: 'a.jpg', stage: '', current_tile: 0, total_tiles: 0, file_progress: 0 },
  { processed: 0, total: 2, successes: 0, failures: 0, current_file: 'a.jpg', stage: 'ai_upscaling', current_tile: 0, total_tiles: 0, file_progress: 0.1 },
  { processed: 0, total: 2, successes: 0, failures: 0, current_file: 'a.jpg', stage: 'ai_upscaling', current_tile: 1, total_tiles: 4, file_progress: 0.25 },
  { processed: 0, total: 2, successes: 0, failures: 0, current_file: 'a.jpg', stage: 'ai_upscaling', current_tile: 3, total_tiles: 4, file_progress: 0.6 },
  { processed: 0, total: 2, successes: 0, failures: 0, current_file: 'a.jpg', stage: 'converting', current_tile: 0, total_tiles: 0, file_progress: 0.8 },
  { processed: 1, total: 2, successes: 1, failures: 0, current_file: 'Processing file 1/2', stage: '', current_tile: 0, total_tiles: 0, file_progress: 1 },
  { processed: 1, total: 2, successes: 1, failures: 0, current_file: 'b.jpg', stage: 'converting', current_tile: 0, total_tiles: 0, file_progress: 0.5 },
  { processed: 2, total: 2, successes: 1, failures: 1, current_file: '', stage: '', current_tile: 0, total_tiles: 0, file_progress: 1 },
];

function propsAfter(event: BatchProgress, extra: Record<string, unknown> = {}) {
  return {
    isOpen: true,
    totalFiles: event.total,
    processedFiles: event.processed,
    successCount: event.successes,
    failedCount: event.failures,
    currentFile: event.current_file ?? '',
    currentFileStage: event.stage ?? '',
    currentTile: event.current_tile ?? 0,
    totalTiles: event.total_tiles ?? 0,
    fileProgress: event.file_progress ?? 0,
    isFinished: false,
    ...extra,
  };
}

describe('progress dialog', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    new FakeBridge();
  });
  afterEach(() => vi.useRealTimers());

  it('follows a recorded event stream: status line, tiles, stages, clock and the finished buttons', async () => {
    const onClose = vi.fn();
    const view = render(ProgressDialog, { ...propsAfter(STREAM[0]), totalFiles: 0, processedFiles: 0, onClose });
    expect(screen.getByTestId('progress-status').textContent).toBe('Scanning files...');
    await vi.advanceTimersByTimeAsync(1000);

    const seen: string[] = [];
    for (const [i, event] of STREAM.entries()) {
      await view.rerender(propsAfter(event));
      flushSync();
      seen.push(screen.getByTestId('progress-status').textContent ?? '');
      if (i === 3) {
        // Tile 3 of 4: the determinate bar and its percentage.
        expect(screen.getByText('AI Upscaling: Tile 3/4')).toBeTruthy();
        expect(screen.getByText('75%')).toBeTruthy();
      }
      await vi.advanceTimersByTimeAsync(1000);
    }
    expect(seen.slice(1, 5)).toEqual(['Processing... 5.0%', 'Processing... 12.5%', 'Processing... 30.0%', 'Processing... 40.0%']);

    // Escape (the browser's cancel request to the top dialog) and a click on the backdrop
    // do nothing while the run goes on; the focus sits on Cancel as after a Tab.
    const dialog = screen.getByTestId('progress-dialog');
    const escape = () => dialog.dispatchEvent(new Event('cancel', { cancelable: true }));
    expect(escape()).toBe(false);
    await fireEvent.click(dialog);
    expect(onClose).not.toHaveBeenCalled();
    screen.getByTestId('cancel-run').focus();

    await view.rerender(propsAfter(STREAM[STREAM.length - 1], { isFinished: true, outputFolder: '/out' }));
    flushSync();
    expect(screen.getByTestId('processed-count').textContent).toBe('2 / 2');
    // One of the two files failed: the run does not read as complete.
    expect(screen.getByTestId('progress-status').textContent).toBe('Finished with errors');
    // The clock ran from the opening (one second of preparing, one per event) and stopped
    // when the run finished.
    const clock = screen.getByText(/^\d+s$/).textContent;
    await vi.advanceTimersByTimeAsync(5000);
    expect(screen.getByText(/^\d+s$/).textContent).toBe(clock);
    expect(clock).toBe('9s');
    expect(screen.queryByText('Current File')).toBeNull();
    expect(screen.getByText('Open Output Folder')).toBeTruthy();

    // Cancel went with the run: Close holds the focus, and Escape closes from anywhere.
    expect(document.activeElement).toBe(screen.getByTestId('close-progress'));
    escape();
    expect(onClose).toHaveBeenCalledTimes(1);
    await fireEvent.click(dialog);
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  // How a finished run reads: only one in which every file was converted is complete.
  it.each([
    { name: 'an upscale stopped by a cancel (its file failed)', f: { totalFiles: 1, processedFiles: 1, failedCount: 1, cancelRequested: true }, want: 'Cancelled', outcome: 'cancelled' },
    { name: 'a cancel that left 35 of 40 files out', f: { totalFiles: 40, processedFiles: 5, cancelledCount: 35, cancelRequested: true }, want: 'Cancelled: 35 files not converted', outcome: 'cancelled' },
    { name: 'one file left out by a cancel', f: { totalFiles: 2, processedFiles: 1, cancelledCount: 1 }, want: 'Cancelled: 1 file not converted', outcome: 'cancelled' },
    { name: 'a cancel with nothing reported as left out', f: { totalFiles: 10, processedFiles: 4, cancelRequested: true }, want: 'Cancelled', outcome: 'cancelled' },
    { name: 'one of three files failed', f: { totalFiles: 3, processedFiles: 3, failedCount: 1 }, want: 'Finished with errors', outcome: 'failed' },
    { name: 'the convert call itself failed', f: { totalFiles: 3, processedFiles: 0 }, want: 'Finished with errors', outcome: 'failed' },
    { name: 'a cancel pressed after the last file was done', f: { totalFiles: 2, processedFiles: 2, cancelRequested: true }, want: 'Complete!', outcome: 'complete' },
    { name: 'a folder run with nothing left to do', f: { totalFiles: 0, processedFiles: 0 }, want: 'Complete!', outcome: 'complete' },
  ])('a finished run: $name reads $want', async ({ f, want, outcome }) => {
    render(ProgressDialog, { isOpen: true, isFinished: true, ...f, successCount: (f.processedFiles ?? 0) - (f.failedCount ?? 0) });
    flushSync();
    const status = screen.getByTestId('progress-status');
    expect(status.textContent).toBe(want);
    expect(status.dataset.outcome).toBe(outcome);
    // The bar turns green only for a complete run.
    expect(screen.getByTestId('progress-fill').classList.contains('complete')).toBe(outcome === 'complete');
  });

  it.each([
    { f: { totalFiles: 10, processedFiles: 4, isFinished: false, cancelRequested: true }, want: 'Cancelling...' },
    { f: { totalFiles: 0, processedFiles: 0, isFinished: false, cancelRequested: false }, want: 'Scanning files...' },
  ])('status line $want', ({ f, want }) => {
    expect(statusLine({ fileProgress: 0, failedCount: 0, cancelledCount: 0, ...f }, translate)).toBe(want);
  });

  it('shows from the start that a run is under way while the first tile of an upscale says nothing', async () => {
    const view = render(ProgressDialog, { ...propsAfter(STREAM[0]), totalFiles: 0, processedFiles: 0 });
    await vi.advanceTimersByTimeAsync(2000);
    // The file starts and its upscale begins; the first tile takes 38 s to report.
    await view.rerender(propsAfter({ ...STREAM[0], total: 1 }));
    await view.rerender(propsAfter({ ...STREAM[1], total: 1, file_progress: 0 }));
    await vi.advanceTimersByTimeAsync(38_000);
    expect(screen.getByText(/^\d+s$/).textContent).toBe('40s');
    expect(screen.getByText('AI Upscaling...')).toBeTruthy();
    expect(document.querySelector('.stage .moving')).not.toBeNull();
  });

  it('never reports more than 100 % for one file, and writes the percentage with one decimal', () => {
    const values: Record<string, unknown>[] = [];
    const t = (key: string, v?: Record<string, unknown>) => (v && values.push(v), key);
    const running = { isFinished: false, cancelRequested: false, failedCount: 0, cancelledCount: 0 };
    statusLine({ ...running, totalFiles: 1, processedFiles: 1, fileProgress: 1 }, t as never);
    statusLine({ ...running, totalFiles: 3, processedFiles: 1, fileProgress: 0 }, t as never);
    expect(values).toEqual([{ percent: '100.0' }, { percent: '33.3' }]);
  });

  it.each([
    { locale: 'de-DE', percent: '45,3', chip: '45,3\u00a0%', counter: '1.234 / 2.000' },
    { locale: 'ja-JP', percent: '45.3', chip: '45.3%', counter: '1,234 / 2,000' },
  ])('writes percentages and counts as $locale does', ({ locale, percent, chip, counter }) => {
    setLocale(locale);
    try {
      const f = { totalFiles: 1000, processedFiles: 453, fileProgress: 0, isFinished: false, cancelRequested: false, failedCount: 0, cancelledCount: 0 };
      expect(statusLine(f, translate)).toBe(translate('progress_modal.processing_status', { percent }));
      const m = { cpu_usage_percent: 45.3, cpu_cores_active: 1, cpu_cores_total: 2, memory_used_mb: 1, memory_total_mb: 2, memory_percent: 50 };
      expect(chips(m as never, translate)[0].value).toBe(`${chip} • 1/2`);
      render(ProgressDialog, { ...propsAfter(STREAM[0]), totalFiles: 2000, processedFiles: 1234 });
      flushSync();
      expect(screen.getByTestId('processed-count').textContent).toBe(counter);
    } finally {
      setLocale('en-US');
    }
  });

  it.each([
    [45, '45s'],
    [125, '2m 5s'],
    [3720, '1h 2m'],
  ])('elapsed %i s reads %s', (s, text) => expect(elapsedText(s)).toBe(text));

  it('writes the chips from a metrics sample', () => {
    const t = (key: string) => (key === 'units.gb' ? 'GB' : 'MB');
    const hot = chips(
      { cpu_usage_percent: 93.4, cpu_cores_active: 12, cpu_cores_total: 16, memory_used_mb: 15872, memory_total_mb: 32768, memory_percent: 48.4, gpu_name: null, vm_total_mb: 2048 },
      t as never,
    );
    expect(hot.map((c) => c.value)).toEqual(['93.4% • 12/16', '15.5 GB / 32.0 GB (48.4%)', 'N/A', '0 MB / 2.0 GB (0.0%)']);
    expect(hot[0].bar).toBe(93.4);
    const small = chips({ cpu_usage_percent: 90, cpu_cores_active: 1, cpu_cores_total: 2, memory_used_mb: 900, memory_total_mb: 1000, memory_percent: 90, gpu_name: 'RTX' }, t as never);
    expect(small.map((c) => c.value).slice(1, 3)).toEqual(['900 MB / 1,000 MB (90.0%)', 'RTX']);
  });

  it('outlines the chips when the processor is above 90 % and updates from system-metrics events', async () => {
    const bridge = new FakeBridge();
    render(ProgressDialog, { isOpen: true });
    await vi.advanceTimersByTimeAsync(0);
    const grid = () => screen.getByTestId('metrics-chips');
    expect(grid().classList.contains('hot')).toBe(false);
    bridge.emit('system-metrics', { cpu_usage_percent: 93.4, cpu_cores_active: 12, cpu_cores_total: 16, memory_used_mb: 1, memory_total_mb: 2, memory_percent: 50 });
    flushSync();
    expect(grid().classList.contains('hot')).toBe(true);
    expect(grid().textContent).toContain('93.4% • 12/16');
  });
});
