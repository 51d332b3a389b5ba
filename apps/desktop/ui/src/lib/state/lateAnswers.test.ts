import { describe, expect, it } from 'vitest';
import { settingsBackend, storedSettings, type Call, type FakeBridge } from '../../test/fakeBridge';
import { createPage, settle } from '../../test/page.svelte';
import type { PageState } from './page.svelte';

interface HeldCall extends Call {
  resolve: (value: unknown) => void;
}

/** Makes the answers of `commands` wait until the test gives them, in the order it picks. */
function holdAnswers(bridge: FakeBridge, commands: string[]) {
  const pending: HeldCall[] = [];
  for (const command of commands) {
    bridge.handlers[command] = (args) => new Promise((resolve) => pending.push({ command, args, resolve }));
  }
  const waiting = (command: string, pick: (c: HeldCall) => boolean = () => true) => pending.filter((c) => c.command === command && pick(c));
  const give = async (call: HeldCall, value: unknown) => {
    pending.splice(pending.indexOf(call), 1);
    call.resolve(value);
    await settle();
  };
  return {
    waiting,
    /** Answers the oldest waiting call of `command` that `pick` accepts. */
    async answer(command: string, value: unknown, pick?: (c: HeldCall) => boolean): Promise<void> {
      const call = waiting(command, pick)[0];
      if (!call) throw new Error(`no call of ${command} of that kind is waiting`);
      await give(call, value);
    },
    /** Answers every waiting call of `command`, and those they lead to, oldest first. */
    async drain(command: string, value: (c: HeldCall) => unknown): Promise<void> {
      for (let call = waiting(command)[0]; call; call = waiting(command)[0]) await give(call, value(call));
    },
  };
}

const dog = [{ class_name: 'dog', confidence: 0.9 }];
const cat = [{ class_name: 'cat', confidence: 0.9 }];
const of = (path: string) => (c: HeldCall) => c.args.inputPath === path;

type Held = ReturnType<typeof holdAnswers>;

describe('answers that arrive after the queue changed', () => {
  it.each<{
    name: string;
    queued: string[];
    card?: string[];
    /** The filter is on (with "dog") before the script starts, without a pass over the queue. */
    filterOn?: boolean;
    picked?: string | string[];
    script: (page: PageState, held: Held, start: (p: Promise<void>) => void) => Promise<void>;
    /** Every detection still asked for at the end of the script answers this. */
    late: (c: HeldCall) => unknown;
    want: { items: string[]; cards: string[]; detections: number };
  }>([
    {
      name: 'Clear All while the filter narrows the queue leaves it empty, and the pass stops asking',
      queued: ['/q/1.jpg', '/q/2.jpg', '/q/3.jpg'],
      card: ['/c/1.jpg', '/c/2.jpg'],
      script: async (page, held, start) => {
        start(page.filter.setSmartFilter(true));
        await settle();
        expect(held.waiting('yolox_s_detect')).toHaveLength(1);
        page.clearAll();
      },
      late: () => dog,
      want: { items: [], cards: [], detections: 1 },
    },
    {
      name: "Clear All while an add's files are narrowed drops them",
      queued: [],
      filterOn: true,
      picked: ['/n/1.jpg', '/n/2.jpg'],
      script: async (page, _held, start) => {
        start(page.queue.addFiles());
        await settle();
        page.clearAll();
      },
      late: () => dog,
      want: { items: [], cards: [], detections: 1 },
    },
    {
      name: 'Clear All during a folder scan drops the folder and closes its dialog',
      queued: ['/q/1.jpg'],
      picked: '/pics',
      script: async (page, held, start) => {
        await page.queue.addFolder();
        start(page.queue.confirmFolder());
        await settle();
        page.clearAll();
        await held.answer('scan_directory', { files: [{ path: '/pics/a.jpg' }], total_count: 1, total_size_bytes: 0, filtered_count: 1 });
        expect(page.queue.folderDialogOpen).toBe(false);
      },
      late: () => dog,
      want: { items: [], cards: [], detections: 0 },
    },
    {
      name: 'of two overlapping passes the newer wins, though the older answers last',
      queued: ['/a.jpg', '/b.jpg'],
      script: async (page, held, start) => {
        start(page.filter.setSmartFilter(true));
        await settle();
        start(page.filter.redetect());
        await settle();
        expect(held.waiting('yolox_s_detect', of('/a.jpg'))).toHaveLength(2);
        // The newer pass is the second call for /a.jpg.
        const newer = held.waiting('yolox_s_detect', of('/a.jpg'))[1];
        await held.answer('yolox_s_detect', cat, (c) => c === newer);
        await held.answer('yolox_s_detect', dog, of('/b.jpg'));
        expect(page.queue.items.map((q) => q.inputPath)).toEqual(['/b.jpg']);
      },
      late: () => dog,
      want: { items: ['/b.jpg'], cards: [], detections: 3 },
    },
    {
      name: 'turning the filter off during a pass brings the queue back for good',
      queued: ['/a.jpg', '/b.jpg'],
      card: ['/c/1.jpg'],
      script: async (page, _held, start) => {
        start(page.filter.setSmartFilter(true));
        await settle();
        start(page.filter.setSmartFilter(false));
        await settle();
      },
      late: () => cat,
      want: { items: ['/a.jpg', '/b.jpg'], cards: ['/c/1.jpg'], detections: 1 },
    },
    {
      name: 'an add after Clear All still works while the cleared pass answers late',
      queued: ['/a.jpg'],
      picked: ['/n/1.jpg'],
      script: async (page, held, start) => {
        start(page.filter.setSmartFilter(true));
        await settle();
        page.clearAll();
        start(page.queue.addFiles());
        await settle();
        await held.answer('yolox_s_detect', dog, of('/a.jpg'));
      },
      late: () => dog,
      want: { items: ['/n/1.jpg'], cards: [], detections: 2 },
    },
    {
      name: 'files added while a pass runs stay after it, and the overlay stays until the pass ends',
      queued: ['/a.jpg', '/b.jpg'],
      picked: ['/new.jpg'],
      script: async (page, held, start) => {
        start(page.filter.setSmartFilter(true));
        await settle();
        start(page.queue.addFiles());
        await settle();
        await held.answer('yolox_s_detect', dog, of('/new.jpg'));
        expect(page.queue.items.map((q) => q.inputPath)).toEqual(['/a.jpg', '/b.jpg', '/new.jpg']);
        expect(page.filter.filtering).toBe(true);
      },
      late: (c) => (c.args.inputPath === '/a.jpg' ? cat : dog),
      want: { items: ['/b.jpg', '/new.jpg'], cards: [], detections: 3 },
    },
  ])('$name', async ({ queued, card, filterOn, picked, script, late, want }) => {
    const { bridge } = settingsBackend(storedSettings(), { 'plugin:dialog|open': () => picked ?? null });
    const held = holdAnswers(bridge, ['yolox_s_detect', 'scan_directory']);
    const { page } = createPage();
    page.queue.append(queued);
    if (card) {
      page.queue.folderBatches = [
        { id: 'card', folderPath: 'c', fullFolderPath: '/c', fileCount: card.length, extensions: ['jpg'], status: 'pending', processed: 0, succeeded: 0, failed: 0, filePaths: card },
      ];
    }
    page.panel.selectedObjectClasses = ['dog'];
    page.panel.smartFilterEnabled = filterOn ?? false;

    const started: Promise<void>[] = [];
    await script(page, held, (p) => started.push(p));
    await held.drain('yolox_s_detect', late);
    await Promise.all(started);
    await settle();

    expect(page.queue.items.map((q) => q.inputPath)).toEqual(want.items);
    expect(page.queue.folderBatches.flatMap((b) => b.filePaths)).toEqual(want.cards);
    expect(bridge.callsOf('yolox_s_detect')).toHaveLength(want.detections);
    expect(page.filter.filtering).toBe(false);
  });
});
