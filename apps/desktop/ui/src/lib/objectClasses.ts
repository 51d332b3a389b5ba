// The detector's 80 classes, grouped for the picker; names as the detector reports them.
export const OBJECT_CATEGORIES: { key: string; classes: string[] }[] = [
  { key: 'people_animals', classes: ['person', 'bird', 'cat', 'dog', 'horse', 'sheep', 'cow', 'elephant', 'bear', 'zebra', 'giraffe'] },
  { key: 'vehicles', classes: ['bicycle', 'car', 'motorcycle', 'airplane', 'bus', 'train', 'truck', 'boat'] },
  { key: 'sports_recreation', classes: ['frisbee', 'skis', 'snowboard', 'sports ball', 'kite', 'baseball bat', 'baseball glove', 'skateboard', 'surfboard', 'tennis racket'] },
  { key: 'food', classes: ['banana', 'apple', 'sandwich', 'orange', 'broccoli', 'carrot', 'hot dog', 'pizza', 'donut', 'cake'] },
  {
    key: 'furniture_home',
    classes: ['chair', 'couch', 'potted plant', 'bed', 'dining table', 'toilet', 'tv', 'laptop', 'mouse', 'remote', 'keyboard', 'cell phone', 'microwave', 'oven', 'toaster', 'sink', 'refrigerator', 'book', 'clock', 'vase', 'scissors', 'teddy bear', 'hair drier', 'toothbrush'],
  },
  { key: 'objects_accessories', classes: ['backpack', 'umbrella', 'handbag', 'tie', 'suitcase', 'bottle', 'wine glass', 'cup', 'fork', 'knife', 'spoon', 'bowl'] },
  { key: 'street_objects', classes: ['traffic light', 'fire hydrant', 'stop sign', 'parking meter', 'bench'] },
];

/** "Select All": the category's classes not yet chosen, appended in the category's order. */
export function selectAll(selected: string[], category: string[]): string[] {
  return [...selected, ...category.filter((c) => !selected.includes(c))];
}

export function deselectAll(selected: string[], category: string[]): string[] {
  return selected.filter((c) => !category.includes(c));
}

/** "person, dog +2": the first two classes and how many more, joined as the language lists words. */
export function focusSummary(classes: string[], separator = ', '): string {
  const head = classes.slice(0, 2).join(separator);
  return classes.length > 2 ? `${head} +${classes.length - 2}` : head;
}
