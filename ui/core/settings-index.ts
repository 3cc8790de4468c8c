// Which section of the settings page is on screen, so that the page's index can mark it.

/** A section of the page: its key and where its top is, measured from the top of the page's view. */
export interface SectionTop {
  key: string;
  top: number;
}

/**
 * The section being read: the last one whose top has come up into the upper third of the view
 * (a section scrolled to from the index sits at the top); the first one while none has. Null for
 * a page without sections.
 */
export function sectionOnScreen(sections: readonly SectionTop[], viewHeight: number): string | null {
  const line = viewHeight / 3;
  let current = sections[0]?.key ?? null;
  for (const section of sections) if (section.top <= line) current = section.key;
  return current;
}
