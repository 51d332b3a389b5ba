// What the progress dialog shows, as functions of the run's figures.

import type { SystemMetrics } from './types';

import { formatNumber, formatPercent, type MessageValues } from './i18n';

const ONE_DECIMAL = { minimumFractionDigits: 1, maximumFractionDigits: 1 } as const;

/** A percentage (0..100) with one decimal, written as the UI's locale writes it. */
const percentText = (value: number): string => formatPercent(value, 1);

type Translate = (key: string, values?: MessageValues) => string;

export interface RunFigures {
  totalFiles: number;
  processedFiles: number;
  fileProgress: number;
  isFinished: boolean;
  cancelRequested: boolean;
  failedCount: number;
  /** Files the run's answer reports as never converted because of a cancel. */
  cancelledCount: number;
}

/** Share of the run done, counting the current file's own progress; 0..1. */
export function overallFraction(f: Pick<RunFigures, 'totalFiles' | 'processedFiles' | 'fileProgress'>): number {
  if (f.totalFiles <= 0) return 0;
  return Math.min(1, (f.processedFiles + (f.fileProgress || 0)) / f.totalFiles);
}

export type RunOutcome = 'running' | 'complete' | 'failed' | 'cancelled';

/**
 * How a run ended. Only a run in which every file was converted is complete: a cancel that
 * left files out or stopped one under way reads as cancelled, failures as failed.
 */
export function runOutcome(f: Omit<RunFigures, 'fileProgress'>): RunOutcome {
  if (!f.isFinished) return 'running';
  const shortOrFailed = f.failedCount > 0 || f.processedFiles < f.totalFiles;
  if (f.cancelledCount > 0 || (f.cancelRequested && shortOrFailed)) return 'cancelled';
  return shortOrFailed ? 'failed' : 'complete';
}

export function statusLine(f: RunFigures, t: Translate): string {
  if (f.totalFiles === 0 && f.processedFiles === 0 && !f.isFinished) return 'Scanning files...';
  switch (runOutcome(f)) {
    case 'complete':
      return t('progress_modal.complete_status');
    case 'failed':
      return t('progress_modal.failed_status');
    case 'cancelled':
      return f.cancelledCount > 0
        ? t('progress_modal.cancelled_summary', { count: f.cancelledCount })
        : t('progress_modal.cancelled_status');
    default:
      break;
  }
  if (f.cancelRequested) return t('common.cancelling');
  // Rounded down, so that the line never reads 100 while a file is still to come.
  const percent = Math.floor(overallFraction(f) * 1000) / 10;
  return t('progress_modal.processing_status', { percent: formatNumber(percent, ONE_DECIMAL) });
}

export function elapsedText(seconds: number): string {
  if (seconds < 60) return `${seconds}s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
  return `${Math.floor(seconds / 3600)}h ${Math.floor((seconds % 3600) / 60)}m`;
}

export function sizeText(mb: number | null | undefined, t: Translate): string {
  const v = mb ?? 0;
  if (v < 1024) return `${formatNumber(Math.round(v))} ${t('units.mb')}`;
  return `${formatNumber(v / 1024, ONE_DECIMAL)} ${t('units.gb')}`;
}

const STAGE_KEYS: Record<string, string> = {
  ai_bg_blur: 'progress_modal.stage_ai_bg_blur',
  ai_bg_remove: 'progress_modal.stage_ai_bg_remove',
  ai_smart_crop: 'progress_modal.stage_ai_smart_crop',
  ai_privacy_blur: 'progress_modal.stage_ai_privacy_blur',
  converting: 'progress_modal.stage_converting',
};

export interface StageLine {
  text: string;
  /** Percent of a determinate bar, or null for a moving one. */
  percent: number | null;
}

/** The current-operation line of a stage, or null when the stage has none. */
export function stageLine(stage: string, tile: number, tiles: number, t: Translate): StageLine | null {
  if (stage === 'ai_upscaling') {
    // The first tile of a large picture can take most of a minute before it reports: until
    // then a moving bar says that the upscale is under way.
    if (tiles === 0) return { text: t('progress_modal.stage_ai_upscaling_started'), percent: null };
    return { text: t('progress_modal.stage_ai_upscaling', { tile: formatNumber(tile), total: formatNumber(tiles) }), percent: (tile / tiles) * 100 };
  }
  const key = STAGE_KEYS[stage];
  return key ? { text: t(key), percent: null } : null;
}

export const ZERO_METRICS: SystemMetrics = {
  cpu_cores_active: 0,
  cpu_cores_total: 0,
  cpu_usage_percent: 0,
  memory_used_mb: 0,
  memory_total_mb: 0,
  memory_percent: 0,
  gpu_name: null,
  gpu_usage_percent: null,
  gpu_memory_mb: null,
};

export interface Chip {
  label: string;
  bar: number | null;
  value: string;
}

/**
 * The four chips. The last one shows the GPU's load and memory against the
 * system's virtual memory size: the metrics carry no GPU memory total.
 */
export function chips(m: SystemMetrics, t: Translate): Chip[] {
  const cpu = m.cpu_usage_percent ?? 0;
  const gpuUse = m.gpu_usage_percent ?? 0;
  return [
    { label: 'CPU', bar: Math.min(100, cpu), value: `${percentText(cpu)} • ${m.cpu_cores_active ?? 0}/${m.cpu_cores_total ?? 0}` },
    {
      label: 'RAM',
      bar: m.memory_percent ?? 0,
      value: `${sizeText(m.memory_used_mb, t)} / ${sizeText(m.memory_total_mb, t)} (${percentText(m.memory_percent ?? 0)})`,
    },
    { label: 'GPU', bar: null, value: m.gpu_name ? m.gpu_name : 'N/A' },
    {
      label: 'VM',
      bar: Math.min(100, gpuUse),
      value: `${sizeText(m.gpu_memory_mb || 0, t)} / ${sizeText(m.vm_total_mb, t)} (${percentText(gpuUse)})`,
    },
  ];
}
