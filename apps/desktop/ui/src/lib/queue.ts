// The conversion queue's records and the preview loader.

import type { Dimensions } from './types';

export type ItemStatus = 'pending' | 'completed' | 'failed' | 'cancelled';
export type CardStatus = 'pending' | 'processing' | 'completed' | 'failed' | 'cancelled';

export interface QueueItem {
  id: string;
  inputPath: string;
  fileName: string;
  status: ItemStatus;
  loadingThumbnail: boolean;
  thumbnailPath?: string | null;
  /** Why the preview could not be made, as the back end said it. */
  previewError?: string | null;
  error?: string | null;
  originalDimensions?: Dimensions | null;
  finalDimensions?: Dimensions | null;
}

export interface FolderBatch {
  id: string;
  folderPath: string;
  fullFolderPath: string;
  fileCount: number;
  extensions: string[];
  status: CardStatus;
  processed: number;
  succeeded: number;
  failed: number;
  /** Files of the last run that a cancel kept from being converted. */
  cancelled?: number;
  filePaths: string[];
}

export interface FolderTypeOption {
  value: string;
  label: string;
  checked: boolean;
}

export const PAGE_SIZE = 24;

export function defaultFolderTypeOptions(): FolderTypeOption[] {
  return [
    { value: 'jpg', label: 'JPEG (.jpg)', checked: true },
    { value: 'jpeg', label: 'JPEG (.jpeg)', checked: true },
    { value: 'png', label: 'PNG (.png)', checked: true },
    { value: 'webp', label: 'WebP (.webp)', checked: true },
    { value: 'gif', label: 'GIF (.gif)', checked: false },
    { value: 'bmp', label: 'BMP (.bmp)', checked: false },
    { value: 'tiff', label: 'TIFF (.tiff)', checked: false },
    { value: 'tif', label: 'TIFF (.tif)', checked: false },
  ];
}

/** A first-in first-out list of preview requests with at most `limit` in flight. */
export class PreviewLoader {
  private waiting: { id: string; path: string }[] = [];
  private inFlight = 0;
  private held = false;

  constructor(
    private readonly fetch: (path: string) => Promise<string>,
    private readonly done: (id: string, result: { ok: true; url: string } | { ok: false; error: unknown }) => void,
    private readonly limit = 4,
  ) {}

  request(id: string, path: string): void {
    this.waiting.push({ id, path });
    this.pump();
  }

  get running(): number {
    return this.inFlight;
  }

  /**
   * While held, no waiting request starts (those in flight finish); letting go starts
   * them in their order.
   */
  hold(on: boolean): void {
    this.held = on;
    if (!on) this.pump();
  }

  private pump(): void {
    while (!this.held && this.inFlight < this.limit && this.waiting.length > 0) {
      const next = this.waiting.shift()!;
      this.inFlight++;
      this.fetch(next.path)
        .then(
          (url) => this.done(next.id, { ok: true, url }),
          (error) => this.done(next.id, { ok: false, error }),
        )
        .finally(() => {
          this.inFlight--;
          this.pump();
        });
    }
  }
}
