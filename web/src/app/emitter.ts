// A tiny publish/subscribe helper used for page-wide events.
export type Listener<T> = (v: T) => void;

export class Emitter<T = void> {
  private ls = new Set<Listener<T>>();
  on(fn: Listener<T>): () => void {
    this.ls.add(fn);
    return () => this.ls.delete(fn);
  }
  emit(v: T): void {
    for (const fn of this.ls) {
      try {
        fn(v);
      } catch (e) {
        console.error(e);
      }
    }
  }
  get size(): number {
    return this.ls.size;
  }
}
