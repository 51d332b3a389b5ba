// Adding a large folder's worth of files to a queue that is already large: the
// duplicate check and the list update must stay linear in the number of paths.
import { bench, describe } from 'vitest';
import { FakeBridge } from '../src/test/fakeBridge';
import { createPage } from '../src/test/page.svelte';

const N = 20_000;
const paths = (dir: string) => Array.from({ length: N }, (_, i) => `/photos/${dir}/IMG_${String(i).padStart(5, '0')}.jpg`);
const first = paths('a');
const second = paths('b');
const halfQueued = [...first.slice(N / 2), ...second.slice(0, N / 2)];

function queueOf(files: string[]) {
  new FakeBridge({ get_thumbnail_data_url: () => 'data:,' });
  const { page } = createPage();
  page.queue.append(files);
  return page;
}

describe(`${N} files added to a queue of ${N}`, () => {
  let page = queueOf(first);
  const options = { time: 3000, beforeEach: () => void (page = queueOf(first)) };
  bench('all new', () => page.queue.append(second), options);
  bench('half already queued', () => page.queue.append(halfQueued), options);
});
